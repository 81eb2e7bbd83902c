// Timing rules that need the operands or the fetch history: the divider's
// early termination and the flash interface (wait states, prefetch buffer,
// instruction cache). The fixed issue cycles are set at decode time
// (Op::cycles); the load/store pipelining and the branch refill are applied
// by the handlers and the run loop.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace vboard::engine {

// SDIV/UDIV take 2 to 12 cycles: the divider stops early once the quotient's
// significant bits are out. The engine charges 2 cycles of set-up and one
// for every 3 quotient bits the operands can produce (the divisor's leading
// zeros minus the dividend's, plus one), within the documented 2..12; a
// quotient of 0 (divisor larger than dividend) or a divide by zero takes 2.
inline std::uint32_t divide_cycles(std::uint32_t n, std::uint32_t d, bool is_signed) {
  if (is_signed) {
    const auto sn = static_cast<std::int32_t>(n), sd = static_cast<std::int32_t>(d);
    n = sn < 0 ? 0U - n : n;
    d = sd < 0 ? 0U - d : d;
  }
  if (d == 0 || d > n) return 2;
  const int bits = std::countl_zero(d) - std::countl_zero(n) + 1;
  const std::uint32_t c = 2 + static_cast<std::uint32_t>((bits + 2) / 3);
  return c > 12 ? 12 : c;
}

// The flash interface as FLASH_ACR sets it: LATENCY wait states per 128-bit
// line fetched; nothing for the line still in the fetch buffer, nothing for
// a line the instruction cache holds (ICEN: 64 lines of 16 bytes, direct
// mapped); a line fetched in sequence costs nothing with the prefetch
// buffer on (PRFTEN) and LATENCY with it off; a branch target's line costs
// LATENCY unless buffered or cached.
class FlashFetch {
public:
  static constexpr std::uint32_t kLines = 64, kLineBytes = 16;

  void configure(std::uint32_t acr) {
    latency_ = acr & 0xFU;
    prefetch_ = acr & (1U << 8);
    icache_ = acr & (1U << 9);
    dcache_ = acr & (1U << 10);
  }
  std::uint32_t latency() const { return latency_; }
  // A data read from flash (a literal) costs the wait states unless the data
  // cache is on.
  std::uint32_t data_read() const { return dcache_ ? 0U : latency_; }

  // Wait states to fetch the instruction at flash offset `off`, `len` bytes.
  std::uint32_t fetch(std::uint32_t off, std::uint32_t len, bool branched) {
    const std::uint32_t first = off / kLineBytes, last = (off + len - 1) / kLineBytes;
    // Most instructions come from the line just fetched.
    if (first == line_ && last == line_) return 0;
    std::uint32_t stalls = 0;
    for (std::uint32_t line = first; line <= last; ++line) {
      if (line == line_) continue;
      line_ = line;
      const bool target = branched && line == first;
      if (icache_) {
        std::uint32_t &tag = tags_[line % kLines];
        if (tag == line) continue;
        tag = line;
      }
      stalls += target || !prefetch_ ? latency_ : 0U;
    }
    return stalls;
  }
  void reset() {
    line_ = ~0U;
    tags_.fill(~0U);
  }

  // Fetch state kept in snapshots.
  std::uint32_t line_ = ~0U;
  std::array<std::uint32_t, kLines> tags_ = filled();

private:
  static constexpr std::array<std::uint32_t, kLines> filled() {
    std::array<std::uint32_t, kLines> a{};
    a.fill(~0U);
    return a;
  }
  std::uint32_t latency_ = 0;
  bool prefetch_ = false, icache_ = false, dcache_ = false;
};

} // namespace vboard::engine
