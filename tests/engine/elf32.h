// Just enough of ELF32 for the engine's image tests: the loadable segments
// by load address, and the symbol table.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace lockstep {

// Reads the whole file in the constructor and copies out the segments and symbols, following the
// offsets, entry sizes and counts in the ELF header. Nothing refers to the file afterwards;
// symbol() answers from the map alone.
struct Elf32 {
  struct Segment {
    std::uint32_t paddr;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Segment> segments;
  std::map<std::string, std::uint32_t> symbols;

  explicit Elf32(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    const std::vector<std::uint8_t> f{std::istreambuf_iterator<char>(in), {}};
    // Assembled byte by byte, so the host's endianness doesn't matter; at() throws
    // std::out_of_range past the end of the file.
    const auto u16 = [&](std::size_t o) {
      return static_cast<std::uint32_t>(f.at(o) | f.at(o + 1) << 8);
    };
    const auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
    // The literal is split because \x would otherwise take the E as another hex digit.
    if (f.size() < 52 || std::memcmp(f.data(),
                                     "\x7f"
                                     "ELF\x01\x01",
                                     6) != 0)
      throw std::runtime_error(path + ": not a little-endian ELF32 file");
    const std::uint32_t phoff = u32(28), shoff = u32(32);
    const std::uint32_t phentsize = u16(42), phnum = u16(44), shentsize = u16(46), shnum = u16(48);
    for (std::uint32_t i = 0; i < phnum; ++i) {
      const std::size_t p = phoff + i * phentsize;
      // A segment with no file bytes, such as a pure .bss, is left out.
      if (u32(p) != 1 || u32(p + 16) == 0) continue; // PT_LOAD with file bytes
      const std::uint32_t off = u32(p + 4), paddr = u32(p + 12), filesz = u32(p + 16);
      segments.push_back({paddr, {f.begin() + off, f.begin() + off + filesz}});
    }
    for (std::uint32_t i = 0; i < shnum; ++i) {
      const std::size_t s = shoff + i * shentsize;
      if (u32(s + 4) != 2) continue; // SHT_SYMTAB
      // The symbol table's sh_link is the section index of its string table.
      const std::size_t str = shoff + u32(s + 24) * shentsize;
      const std::uint32_t stroff = u32(str + 16);
      const std::uint32_t off = u32(s + 16), size = u32(s + 20), entsize = u32(s + 36);
      for (std::uint32_t e = off; e + entsize <= off + size; e += entsize) {
        const char *name = reinterpret_cast<const char *>(&f.at(stroff + u32(e)));
        // Values stay raw, Thumb bit included; a repeated name keeps its last value.
        if (*name != '\0') symbols[name] = u32(e + 4);
      }
    }
  }
  std::uint32_t symbol(const std::string &name) const {
    const auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
    // Clears the Thumb bit: 0x08000101 becomes 0x08000100, the instruction's address.
    return it->second & ~1U;
  }
};

} // namespace lockstep
