// The core's state as the product image's lockstep compares it: registers
// in the debugger's numbering, peripheral accesses, and their text.
#pragma once

#include "vboard/debug.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace product_lockstep {

namespace dreg = vboard::dreg;

// The core's registers in the debugger's numbering (vboard::dreg).
using Regs = std::array<std::uint32_t, dreg::kCount>;

// A peripheral or System Control Space access as the engine's run made it.
struct Access {
  std::uint32_t address = 0, value = 0;
  std::uint8_t size = 0;
  bool write = false;
};

inline std::string describe(const Access &a) {
  return fmt::format("{} of {} bytes at {:08x}{}", a.write ? "write" : "read", a.size, a.address,
                     a.write ? fmt::format(" ({:08x})", a.value) : std::string{});
}

// Outside an IT block: the reference can stop and resume only there.
inline bool clean(const Regs &g) { return (g[dreg::kXpsr] & 0x0600FC00U) == 0; }

// The condition of the IT block's current slot, on the flags of `g`.
inline bool condition_passed(const Regs &g) {
  const std::uint32_t x = g[dreg::kXpsr];
  const std::uint32_t it = ((x >> 8) & 0xFCU) | ((x >> 25) & 3U);
  const bool n = (x >> 31) & 1U, z = (x >> 30) & 1U, c = (x >> 29) & 1U, v = (x >> 28) & 1U;
  bool r = false;
  switch ((it >> 5) & 7U) {
  case 0:
    r = z;
    break;
  case 1:
    r = c;
    break;
  case 2:
    r = n;
    break;
  case 3:
    r = v;
    break;
  case 4:
    r = c && !z;
    break;
  case 5:
    r = n == v;
    break;
  case 6:
    r = !z && n == v;
    break;
  default:
    r = true;
    break;
  }
  return ((it >> 4) & 1U) != 0 && ((it >> 5) & 7U) != 7 ? !r : r;
}

inline std::string hex(const std::uint8_t *p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += fmt::format("{:02x}", p[i]);
  return s;
}

inline std::string reg_name(unsigned i) {
  static const char *const names[] = {"sp",  "lr",      "pc",      "xpsr",      "msp",
                                      "psp", "primask", "basepri", "faultmask", "control"};
  if (i < 13) return fmt::format("r{}", i);
  if (i < dreg::kS0) return names[i - 13];
  if (i < dreg::kFpscr) return fmt::format("s{}", i - dreg::kS0);
  return "fpscr";
}

inline std::string state_text(const Regs &g) {
  std::string s;
  for (unsigned i = 0; i < dreg::kS0; ++i)
    s += fmt::format("{}={:08x}{}", reg_name(i), g[i], i % 6 == 5 ? "\n    " : " ");
  s += fmt::format("\n    fpscr={:08x} s0-s31:", g[dreg::kFpscr]);
  for (unsigned i = 0; i < 32; ++i)
    s += fmt::format("{}{:08x}", i % 8 == 0 ? "\n      " : " ", g[dreg::kS0 + i]);
  return s;
}

// What differs between the engine's registers and the reference's, a line
// each ("" when they agree); PC is left out at an exception return.
inline std::string registers(const Regs &e, const Regs &u, bool at_return) {
  std::string d;
  for (unsigned i = 0; i < dreg::kCount; ++i) {
    if (at_return && i == dreg::kPc) continue; // the engine holds EXC_RETURN, the reference stops
    std::uint32_t a = e[i], b = u[i];
    // The core implements the top four bits of BASEPRI; the reference keeps eight.
    if (i == dreg::kBasepri) {
      a &= 0xF0U;
      b &= 0xF0U;
    }
    if (a != b) d += fmt::format("  {}: engine {:08x}, reference {:08x}\n", reg_name(i), a, b);
  }
  return d;
}

} // namespace product_lockstep
