/*
 * Loads a 32-bit ARM executable into segments to place in memory and symbols to look up by name or
 * by address. The load checks the header, copies the loadable segments, then walks the symbol
 * tables and fills two indexes: one entry per name, and a list of every accepted symbol. That list
 * is sorted last, since the address lookup searches it by bisection. A file that can't be used
 * ends the load with an exception that names it.
 */
#include "vboard/emulated/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vboard {

namespace {

// Owns the descriptor and the libelf handle for the time of the load.
class ElfFile {
public:
  explicit ElfFile(const std::string &path) : path_(path) {
    // libelf needs this call before any other; it settles the ELF version both sides work with.
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is unusable");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open firmware image " + path);
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) fail("not an ELF file");
  }
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  Elf *get() const { return elf_; }
  [[noreturn]] void fail(const std::string &what) const {
    throw std::runtime_error("firmware image " + path_ + ": " + what);
  }

private:
  std::string path_;
  int fd_ = -1;
  Elf *elf_ = nullptr;
};

} // namespace

ElfImage ElfImage::load(const std::string &path) {
  ElfFile file(path);
  Elf *elf = file.get();
  GElf_Ehdr eh{};
  if (gelf_getehdr(elf, &eh) == nullptr) file.fail("no ELF header");
  if (gelf_getclass(elf) != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_type != ET_EXEC)
    file.fail("not a 32-bit ARM executable");

  std::size_t raw_size = 0;
  const char *raw = elf_rawfile(elf, &raw_size);
  if (raw == nullptr) file.fail("unreadable");

  ElfImage image;
  std::size_t phnum = 0;
  if (elf_getphdrnum(elf, &phnum) != 0) file.fail("no program headers");
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph{};
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) file.fail("bad program header");
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    // The copy below reads straight from the raw file, so a segment cut short by a truncated file
    // must stop here.
    if (ph.p_offset + ph.p_filesz > raw_size) file.fail("segment past the end of the file");
    ElfSegment seg;
    seg.load_address = static_cast<std::uint32_t>(ph.p_paddr);
    seg.run_address = static_cast<std::uint32_t>(ph.p_vaddr);
    seg.executable = (ph.p_flags & PF_X) != 0;
    const auto *first = reinterpret_cast<const std::uint8_t *>(raw + ph.p_offset);
    seg.bytes.assign(first, first + ph.p_filesz);
    // May exceed the bytes copied: a segment with 0x100 bytes in the file and 0x180 in memory has
    // a tail of 0x80 that ELF defines as zero.
    seg.memory_size = static_cast<std::uint32_t>(ph.p_memsz);
    image.segments_.push_back(std::move(seg));
  }
  if (image.segments_.empty()) file.fail("nothing to load");

  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh{};
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0)
      continue;
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (data == nullptr) continue;
    const auto count = static_cast<int>(sh.sh_size / sh.sh_entsize);
    for (int k = 0; k < count; ++k) {
      GElf_Sym s{};
      if (gelf_getsym(data, k, &s) == nullptr) continue;
      const int type = GELF_ST_TYPE(s.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_ABS) continue;
      const char *name = elf_strptr(elf, sh.sh_link, s.st_name);
      // Mapping symbols ($t, $d) mark code and data, they name nothing.
      if (name == nullptr || *name == '\0' || *name == '$') continue;
      ElfSymbol sym;
      sym.name = name;
      sym.function = type == STT_FUNC;
      // Bit 0 of a function's value marks Thumb code and is no part of the address: 0x08000101
      // becomes 0x08000100. Data addresses stay as they are.
      sym.address = static_cast<std::uint32_t>(s.st_value) & (sym.function ? ~1U : ~0U);
      sym.size = static_cast<std::uint32_t>(s.st_size);
      GElf_Shdr home{};
      Elf_Scn *home_scn = elf_getscn(elf, s.st_shndx);
      // Only data in a section that is both loaded and writable counts; constants and functions do
      // not.
      sym.writable = !sym.function && home_scn != nullptr &&
                     gelf_getshdr(home_scn, &home) != nullptr &&
                     (home.sh_flags & (SHF_ALLOC | SHF_WRITE)) == (SHF_ALLOC | SHF_WRITE);
      const bool global = GELF_ST_BIND(s.st_info) != STB_LOCAL;
      // Among locals of one name the first stays, and a later local never displaces a global. The
      // address list below keeps them all.
      auto it = image.by_name_.find(sym.name);
      // A global definition wins over a file-local one of the same name.
      if (it == image.by_name_.end())
        image.by_name_.emplace(sym.name, sym);
      else if (global)
        it->second = sym;
      image.by_address_.push_back(std::move(sym));
    }
  }
  // Stable, so symbols at one address keep their symbol table order, which decides ties in
  // symbol_at.
  std::stable_sort(image.by_address_.begin(), image.by_address_.end(),
                   [](const ElfSymbol &a, const ElfSymbol &b) { return a.address < b.address; });
  return image;
}

std::optional<ElfSymbol> ElfImage::symbol(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// Finds the symbol covering an address, or null. It walks back from the last symbol starting at or
// below the address; the nearest one wins, except that a function displaces a non-function found
// before it. With a function at 0x100 of size 0x20 and a label at 0x110, address 0x110 gives the
// function. The pointer leads into this image's own list.
const ElfSymbol *ElfImage::symbol_at(std::uint32_t address) const {
  const ElfSymbol *best = nullptr;
  auto it = std::upper_bound(by_address_.begin(), by_address_.end(), address,
                             [](std::uint32_t a, const ElfSymbol &s) { return a < s.address; });
  while (it != by_address_.begin()) {
    --it;
    // A symbol of size 0 covers just its own address. The subtraction can't wrap, as no symbol
    // from here back starts above the address.
    if (address - it->address >= std::max<std::uint32_t>(it->size, 1U)) {
      if (it->address + 0x10000 < address) break; // nothing this far back covers it
      continue;
    }
    if (best == nullptr || (it->function && !best->function)) best = &*it;
  }
  return best;
}

} // namespace vboard
