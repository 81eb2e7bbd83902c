/*
 * Carries a debugger's byte ranges to and from the bus, whose registers are peeked as whole words.
 */
#include "debug_access.h"

#include <cstring>

namespace vboard::debug_access {

bool peek(const Bus &bus, std::uint32_t addr, std::span<std::uint8_t> out) {
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = addr + i;
    std::uint32_t offset = 0;
    if (bus.find(a & ~3U, offset) == nullptr) return false;
    // The lowest address holds the lowest byte: for an address ending in 2, bits 16 to 23 of the
    // word.
    out[i] = static_cast<std::uint8_t>(bus.peek(a & ~3U) >> (8 * (a & 3U)));
  }
  return true;
}

bool poke(Bus &bus, std::uint32_t addr, std::span<const std::uint8_t> in) {
  const auto len = static_cast<std::uint32_t>(in.size());
  // Every byte is looked up before the first write, so a range that runs off the registers changes
  // nothing.
  for (std::uint32_t i = 0; i < len; ++i) {
    std::uint32_t offset = 0;
    if (bus.find(addr + i, offset) == nullptr) return false;
  }
  bool ok = true;
  if ((len == 4 || len == 2 || len == 1) && (addr & (len - 1)) == 0) {
    std::uint32_t v = 0;
    std::memcpy(&v, in.data(), len);
    bus.write(addr, v, len, ok);
  } else {
    for (std::uint32_t i = 0; i < len && ok; ++i)
      bus.write(addr + i, in[i], 1, ok);
  }
  return ok;
}

} // namespace vboard::debug_access
