// A linked 32-bit ARM image read with libelf: sections, symbols and the
// bytes that the image loads at a flash address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace imagecheck {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Section {
  std::string name;
  std::uint32_t addr = 0; // where it runs (VMA)
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::size_t index = 0;
};

struct Symbol {
  std::string name;
  std::uint32_t value = 0; // Thumb functions carry bit 0
  std::uint32_t size = 0;
  unsigned type = 0;             // STT_*
  unsigned bind = 0;             // STB_*
  std::size_t section = 0;       // section index, 0 when undefined
  std::uint64_t name_offset = 0; // file offset of the name in the string table
};

class ElfFile {
public:
  // Reads the whole file; throws ElfError when it is not a 32-bit
  // little-endian ARM executable.
  explicit ElfFile(const std::filesystem::path &path);

  const std::filesystem::path &path() const { return path_; }
  const std::vector<Section> &sections() const { return sections_; }
  const std::vector<Symbol> &symbols() const { return symbols_; }

  const Section *section(std::string_view name) const;
  // Every symbol of that name (a weak alias and a local clone may share one).
  std::vector<const Symbol *> symbols_named(std::string_view name) const;
  // The defined function symbol of that name, if there is exactly one.
  const Symbol *function(std::string_view name) const;
  // The function or object whose range holds the address (bit 0 ignored).
  const Symbol *symbol_at(std::uint32_t address) const;

  // Where a section's bytes are loaded (its LMA), from the program headers.
  std::optional<std::uint32_t> load_address(const Section &s) const;
  // File offset of the byte the image loads at `address`, if any.
  std::optional<std::uint64_t> file_offset_of_load(std::uint32_t address) const;
  // Little-endian value of `width` (1, 2 or 4) bytes loaded at `address`.
  std::optional<std::uint32_t> load_value(std::uint32_t address, unsigned width) const;

private:
  struct Segment {
    std::uint32_t vaddr, paddr, filesz, memsz;
    std::uint64_t offset;
  };

  std::filesystem::path path_;
  std::vector<unsigned char> bytes_;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

} // namespace imagecheck
