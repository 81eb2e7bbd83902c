// A 32-bit ARM ELF executable as the chip's flash loader sees it: the bytes
// of each loadable segment at its load (physical) address, and the symbol
// table for finding firmware variables and functions by name or address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

struct ElfSegment {
  std::uint32_t load_address = 0;  // where the bytes go at programming time
  std::uint32_t run_address = 0;   // where the program expects them (.data: RAM)
  std::vector<std::uint8_t> bytes; // file contents only (.bss is not loaded)
  std::uint32_t memory_size = 0;   // bytes at run time: contents, then zeros
  bool executable = false;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t address = 0; // Thumb bit cleared for functions
  std::uint32_t size = 0;
  bool function = false;
  bool writable = false; // in a section the program writes (data, bss)
};

class ElfImage {
public:
  // Throws std::runtime_error when the file is missing or not a 32-bit ARM
  // executable.
  static ElfImage load(const std::string &path);

  const std::vector<ElfSegment> &segments() const { return segments_; }
  std::optional<ElfSymbol> symbol(std::string_view name) const;
  // The function or object covering `address`, preferring global names.
  const ElfSymbol *symbol_at(std::uint32_t address) const;
  const std::vector<ElfSymbol> &symbols() const { return by_address_; }

private:
  std::vector<ElfSegment> segments_;
  std::map<std::string, ElfSymbol, std::less<>> by_name_;
  std::vector<ElfSymbol> by_address_; // sorted by address
};

} // namespace vboard
