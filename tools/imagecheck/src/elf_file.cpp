/*
 * Reads an ELF file into memory and answers questions about its sections, symbols and stored
 * bytes. The constructor does all the parsing with libelf, copies what it needs into segments_,
 * sections_ and symbols_, and throws ElfError on input it cannot use. After that the lookups need
 * only these vectors and the raw bytes. load_value goes from a load address through
 * file_offset_of_load to the bytes, while load_address turns a section's run-time address into the
 * load address to start from.
 */
#include "imagecheck/elf_file.h"

#include <gelf.h>
#include <libelf.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace imagecheck {

namespace {

struct ElfCloser {
  void operator()(Elf *e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

} // namespace

ElfFile::ElfFile(const std::filesystem::path &path) : path_(path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(fmt::format("{}: cannot open", path));
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  // libelf requires this call before its other functions are used.
  if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError("libelf is unusable");
  // libelf reads from the buffer in place; the buffer outlives the handle.
  ElfHandle elf(elf_memory(reinterpret_cast<char *>(bytes_.data()), bytes_.size()));
  // Builds the exception without throwing it, so that each call site keeps a visible throw.
  const auto fail = [&](std::string_view what) {
    return ElfError(fmt::format("{}: {}", path, what));
  };
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw fail("not an ELF file");
  GElf_Ehdr eh{};
  if (gelf_getehdr(elf.get(), &eh) == nullptr) throw fail("no ELF header");
  if (gelf_getclass(elf.get()) != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_ARM)
    throw fail("not a 32-bit little-endian ARM file");

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) throw fail("unreadable program headers");
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph{};
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) continue;
    if (ph.p_type != PT_LOAD) continue;
    segments_.push_back({static_cast<std::uint32_t>(ph.p_vaddr),
                         static_cast<std::uint32_t>(ph.p_paddr),
                         static_cast<std::uint32_t>(ph.p_filesz),
                         static_cast<std::uint32_t>(ph.p_memsz), ph.p_offset});
  }

  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) throw fail("no section name table");
  // Starting from null, elf_nextscn gives section 1 first, so the reserved section 0 is not
  // stored.
  for (Elf_Scn *scn = elf_nextscn(elf.get(), nullptr); scn != nullptr;
       scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr sh{};
    if (gelf_getshdr(scn, &sh) == nullptr) throw fail("unreadable section header");
    const char *name = elf_strptr(elf.get(), shstrndx, sh.sh_name);
    sections_.push_back({name != nullptr ? name : "", static_cast<std::uint32_t>(sh.sh_addr),
                         static_cast<std::uint32_t>(sh.sh_size), sh.sh_type,
                         static_cast<std::uint32_t>(sh.sh_flags), elf_ndxscn(scn)});
    // Only the full symbol table is read; a dynamic one has another type and is passed over.
    if (sh.sh_type != SHT_SYMTAB) continue;

    Elf_Scn *strscn = elf_getscn(elf.get(), sh.sh_link);
    GElf_Shdr strsh{};
    if (strscn == nullptr || gelf_getshdr(strscn, &strsh) == nullptr)
      throw fail("symbol table without a string table");
    Elf_Data *data = elf_getdata(scn, nullptr);
    const std::size_t count = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::size_t k = 1; data != nullptr && k < count; ++k) {
      GElf_Sym sym{};
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) throw fail("bad symbol");
      const char *sname = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      // The last value is the file offset of the symbol's name: the start of the string table plus
      // the name's index in it.
      symbols_.push_back({sname != nullptr ? sname : "", static_cast<std::uint32_t>(sym.st_value),
                          static_cast<std::uint32_t>(sym.st_size), GELF_ST_TYPE(sym.st_info),
                          GELF_ST_BIND(sym.st_info), sym.st_shndx, strsh.sh_offset + sym.st_name});
    }
  }
}

const Section *ElfFile::section(std::string_view name) const {
  for (const auto &s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Returns pointers into symbols_, which last no longer than this object. Undefined symbols are
// included, unlike in function().
std::vector<const Symbol *> ElfFile::symbols_named(std::string_view name) const {
  std::vector<const Symbol *> found;
  for (const auto &s : symbols_)
    if (s.name == name) found.push_back(&s);
  return found;
}

const Symbol *ElfFile::function(std::string_view name) const {
  const Symbol *found = nullptr;
  for (const auto &s : symbols_) {
    if (s.name != name || s.type != STT_FUNC || s.section == SHN_UNDEF) continue;
    // A second definition makes the name ambiguous, and the result is null as if there were none.
    // Callers therefore never get an arbitrary one of the two.
    if (found != nullptr) return nullptr;
    found = &s;
  }
  return found;
}

const Symbol *ElfFile::symbol_at(std::uint32_t address) const {
  const std::uint32_t a = address & ~1U;
  const Symbol *best = nullptr;
  for (const auto &s : symbols_) {
    if ((s.type != STT_FUNC && s.type != STT_OBJECT) || s.section == SHN_UNDEF) continue;
    const std::uint32_t lo = s.value & ~1U;
    // A symbol of size 0 is treated as one byte long, so it matches its own address and nothing
    // after it.
    if (a < lo || a >= lo + std::max<std::uint32_t>(s.size, 1U)) continue;
    // Prefer a global name over a weak alias or a local one at the same place.
    if (best == nullptr || (best->bind != STB_GLOBAL && s.bind == STB_GLOBAL)) best = &s;
  }
  return best;
}

std::optional<std::uint32_t> ElfFile::load_address(const Section &s) const {
  for (const auto &seg : segments_) {
    // With a segment that runs at 0x20000000 and loads from 0x08004000, a section at 0x20000010
    // gives 0x08004010. An empty segment still matches its own start address.
    if (s.addr >= seg.vaddr && s.addr < seg.vaddr + std::max<std::uint32_t>(seg.memsz, 1U))
      return seg.paddr + (s.addr - seg.vaddr);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ElfFile::file_offset_of_load(std::uint32_t address) const {
  for (const auto &seg : segments_) {
    // Bounded by filesz and not memsz: the zero-filled tail of a segment has no bytes in the file,
    // so an address there gives no offset.
    if (address >= seg.paddr && address - seg.paddr < seg.filesz)
      return seg.offset + (address - seg.paddr);
  }
  return std::nullopt;
}

// Assembles a little-endian value byte by byte: 01 02 00 20 gives 0x20000201. Each byte is located
// separately, and one without file contents makes the whole result empty. width must not exceed 4,
// the size of the result.
std::optional<std::uint32_t> ElfFile::load_value(std::uint32_t address, unsigned width) const {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const auto offset = file_offset_of_load(address + i);
    if (!offset || *offset >= bytes_.size()) return std::nullopt;
    value |= static_cast<std::uint32_t>(bytes_[*offset]) << (8U * i);
  }
  return value;
}

} // namespace imagecheck
