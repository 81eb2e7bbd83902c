// A register-level peripheral model on the board's bus.
#pragma once

#include <cstdint>
#include <string_view>

namespace vboard {

class Peripheral {
public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  // `offset` from the block's base; `size` is 1, 2 or 4 bytes.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // The word at `offset` as a debugger sees it: no flag is cleared by looking.
  // Models whose reads have side effects override it.
  virtual std::uint32_t peek(std::uint32_t offset) const {
    return const_cast<Peripheral *>(this)->read(offset & ~3U, 4);
  }
};

// Bit helpers for word registers accessed by byte or halfword, as the bus
// delivers them: merge a narrow write into the word it lands in.
inline std::uint32_t merge_write(std::uint32_t old, std::uint32_t offset, std::uint32_t value,
                                 unsigned size) {
  if (size == 4) return value;
  const unsigned shift = (offset & 3U) * 8U;
  const std::uint32_t mask = (size == 1 ? 0xFFU : 0xFFFFU) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}
inline std::uint32_t narrow_read(std::uint32_t word, std::uint32_t offset, unsigned size) {
  if (size == 4) return word;
  const unsigned shift = (offset & 3U) * 8U;
  return (word >> shift) & (size == 1 ? 0xFFU : 0xFFFFU);
}

} // namespace vboard
