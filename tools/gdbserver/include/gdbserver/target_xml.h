// The target description the debugger reads (qXfer:features:read): an
// M-profile core with the single-precision FPU. The FPU's s0-s31 travel in
// pairs as d0-d15, the form the debugger's ARM support takes them in; it
// shows s0-s31 on its side.
#pragma once

#include <cstdint>
#include <string_view>

namespace gdbserver {

std::string_view target_xml();

// The registers on the wire, in the order of the description: r0-r12, sp,
// lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control (32 bits
// each), d0-d15 (64 bits), fpscr.
inline constexpr unsigned kWireCoreRegs = 23; // r0 .. control
inline constexpr unsigned kWireD0 = 23;
inline constexpr unsigned kWireFpscr = 39;
inline constexpr unsigned kWireRegs = 40;

} // namespace gdbserver
