// What both back-ends of the emulated core do alike for a debugger: the
// peripheral registers as a debugger reads and writes them, and which kind
// of watchpoint an access at an address met.
#pragma once

#include "vboard/bus.h"
#include "vboard/debug.h"

#include <cstdint>
#include <span>

namespace vboard::debug_access {

// Peripheral registers, as a debugger sees them: no flag clears by looking.
// False when a byte of the range is no register.
bool peek(const Bus &bus, std::uint32_t addr, std::span<std::uint8_t> out);
// A debugger's write into peripheral registers does what the firmware's
// would: one access when it is an aligned 1, 2 or 4 bytes, else bytes.
bool poke(Bus &bus, std::uint32_t addr, std::span<const std::uint8_t> in);

// The kind of the watchpoint over `addr` that an access met (the last one
// listed that covers it; `access` when none does). `Points` is a range of
// values with address, length and kind.
template <typename Points> WatchKind kind_at(const Points &points, std::uint64_t addr, bool write) {
  WatchKind seen = WatchKind::access;
  for (const auto &w : points)
    if (addr >= w.address && addr < std::uint64_t{w.address} + w.length &&
        (w.kind == WatchKind::access || (w.kind == WatchKind::write) == write))
      seen = w.kind;
  return seen;
}

} // namespace vboard::debug_access
