#include "coverage/image_map.h"

#include "vboard/emulated/elf_image.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace coverage {

namespace {

// One row of the line table: from `address` up to the next row, the code
// of `file`:`line` (line 0: no source line; `end`: the sequence ends here).
struct Row {
  std::uint32_t address = 0;
  const std::string *file = nullptr;
  int line = 0;
  bool end = false;
};

struct Declaration {
  const std::string *file = nullptr;
  int line = 0;
  std::string name; // as the source writes it (unmangled)
};

class Image {
public:
  explicit Image(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(fmt::format("cannot open {}", path));
    dw_ = dwarf_begin(fd_, DWARF_C_READ);
    if (dw_ == nullptr)
      throw std::runtime_error(fmt::format("{} has no DWARF debugging information", path));
  }
  ~Image() {
    if (dw_ != nullptr) dwarf_end(dw_);
    if (fd_ >= 0) ::close(fd_);
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // The line table of every compilation unit, as rows sorted by address.
  std::vector<Row> rows() {
    std::vector<Row> out;
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dw_, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      if (dwarf_offdie(dw_, off + header, &cu) != nullptr) {
        Dwarf_Lines *lines = nullptr;
        std::size_t n = 0;
        // Names in the table are relative to the folder the unit was
        // compiled in (build/image).
        Dwarf_Attribute attr;
        const char *comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
        const std::filesystem::path base = comp_dir != nullptr ? comp_dir : "";
        if (dwarf_getsrclines(&cu, &lines, &n) == 0) {
          for (std::size_t i = 0; i < n; ++i) {
            Dwarf_Line *l = dwarf_onesrcline(lines, i);
            Dwarf_Addr addr = 0;
            int line = 0;
            bool end = false;
            dwarf_lineaddr(l, &addr);
            dwarf_lineno(l, &line);
            dwarf_lineendsequence(l, &end);
            const char *src = dwarf_linesrc(l, nullptr, nullptr);
            out.push_back({static_cast<std::uint32_t>(addr),
                           intern(src != nullptr ? base / src : std::filesystem::path{}), line,
                           end});
          }
        }
      }
      off = next;
    }
    // Sequence ends first at a shared address, so the row that starts
    // there is the one looked up.
    std::stable_sort(out.begin(), out.end(), [](const Row &a, const Row &b) {
      return a.address != b.address ? a.address < b.address : a.end > b.end;
    });
    return out;
  }

  // Where each function with code is declared, by its first address:
  // (file, line) from its DW_TAG_subprogram. A function whose first
  // instructions come from an inlined helper starts on the helper's line in
  // the line table; its declaration is where a reader looks for it.
  std::map<std::uint32_t, Declaration> declarations() {
    std::map<std::uint32_t, Declaration> out;
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dw_, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      if (dwarf_offdie(dw_, off + header, &cu) != nullptr) {
        Dwarf_Attribute attr;
        const char *comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
        Found found{this, comp_dir != nullptr ? comp_dir : "", &out};
        dwarf_getfuncs(&cu, &Image::on_function, &found, 0);
      }
      off = next;
    }
    return out;
  }

  // Addresses where data sits among the code (the ARM ELF mapping symbols
  // $d, up to the next $t): literal pools, jump tables.
  std::vector<std::pair<std::uint32_t, bool>> mapping_symbols() {
    std::vector<std::pair<std::uint32_t, bool>> out; // address, is data
    Elf *elf = dwarf_getelf(dw_);
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
      Elf_Data *data = elf_getdata(scn, nullptr);
      const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
        const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
        if (name == nullptr || name[0] != '$') continue;
        if ((name[1] == 'd' || name[1] == 't') && (name[2] == '\0' || name[2] == '.'))
          out.emplace_back(static_cast<std::uint32_t>(sym.st_value & ~1U), name[1] == 'd');
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  struct Found {
    Image *image;
    std::filesystem::path comp_dir;
    std::map<std::uint32_t, Declaration> *out;
  };
  static int on_function(Dwarf_Die *die, void *arg) {
    auto *found = static_cast<Found *>(arg);
    Dwarf_Addr low = 0;
    int line = 0;
    const char *file = dwarf_decl_file(die);
    if (dwarf_lowpc(die, &low) == 0 && file != nullptr && dwarf_decl_line(die, &line) == 0)
      (*found->out)[static_cast<std::uint32_t>(low & ~1U)] = {
          found->image->intern(found->comp_dir / file), line,
          dwarf_diename(die) != nullptr ? dwarf_diename(die) : ""};
    return DWARF_CB_OK;
  }
  const std::string *intern(const std::filesystem::path &path) {
    return &*files_.insert(path.empty() ? std::string{} : path.lexically_normal().string()).first;
  }
  int fd_ = -1;
  Dwarf *dw_ = nullptr;
  std::set<std::string> files_;
};

} // namespace

Tracefile map_image(const std::string &elf_path, const ExecutionCounts &counts) {
  const auto elf = vboard::ElfImage::load(elf_path);
  const ImageCode code = ImageCode::of(elf);
  Image image(elf_path);
  const std::vector<Row> rows = image.rows();
  const auto mapping = image.mapping_symbols();
  const auto declared = image.declarations();
  const auto is_data = [&](std::uint32_t address) {
    auto it = std::upper_bound(mapping.begin(), mapping.end(), std::pair{address, true});
    return it != mapping.begin() && std::prev(it)->second;
  };
  const auto ran = counts.per_instruction(code.bytes, code.base);
  const auto runs_of = [&](std::uint32_t address) -> std::optional<std::uint64_t> {
    auto it = ran.find(address);
    return it == ran.end() ? std::nullopt : std::optional{it->second};
  };

  Tracefile out;
  std::map<std::pair<const std::string *, int>, int> branch_blocks; // next block id per line
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const Row &row = rows[i];
    if (row.end || row.line == 0 || row.file->empty()) continue;
    const std::uint32_t to = rows[i + 1].address;
    FileCoverage &f = out.files[*row.file];
    std::uint64_t &line = f.lines[row.line];
    for_each_instruction(code, row.address, to, [&](std::uint32_t address, bool conditional) {
      if (is_data(address)) return;
      const auto n = runs_of(address);
      line = std::max(line, n.value_or(0));
      if (!conditional) return;
      const int block = branch_blocks[{row.file, row.line}]++;
      const auto c = counts.conditions().find(address);
      const bool seen = n.has_value();
      const std::uint64_t passed = c == counts.conditions().end() ? 0 : c->second.passed;
      const std::uint64_t failed = c == counts.conditions().end() ? 0 : c->second.failed;
      f.branches.push_back({row.line, block, 0, seen ? std::optional{passed} : std::nullopt});
      f.branches.push_back({row.line, block, 1, seen ? std::optional{failed} : std::nullopt});
    });
  }
  // One name per address: the one the debugging information gives the
  // function there, else the first.
  std::map<std::uint32_t, std::string> chosen;
  for (const auto &sym : elf.symbols()) {
    if (!sym.function || sym.size == 0) continue;
    auto [it, fresh] = chosen.emplace(sym.address, sym.name);
    const auto decl = declared.find(sym.address);
    if (!fresh && decl != declared.end() && decl->second.name == sym.name) it->second = sym.name;
  }
  // Functions: where each begins in the line table.
  for (const auto &sym : elf.symbols()) {
    if (!sym.function || sym.size == 0) continue;
    // Aliases (the weak interrupt handlers that are all Default_Handler)
    // are one function, under the name its source gives it.
    if (const auto alias = chosen.find(sym.address);
        alias != chosen.end() && alias->second != sym.name)
      continue;
    auto it = std::upper_bound(rows.begin(), rows.end(), sym.address,
                               [](std::uint32_t a, const Row &r) { return a < r.address; });
    if (it == rows.begin()) continue;
    const Row &row = *std::prev(it);
    if (row.end || row.line == 0) continue;
    const auto decl = declared.find(sym.address);
    const std::string &path = decl != declared.end() ? *decl->second.file : *row.file;
    const int line = decl != declared.end() ? decl->second.line : row.line;
    auto &fns = out.files[path].functions;
    if (std::any_of(fns.begin(), fns.end(), [&](const auto &f) { return f.name == sym.name; }))
      continue;
    fns.push_back({sym.name, line, runs_of(sym.address).value_or(0)});
  }
  return out;
}

} // namespace coverage
