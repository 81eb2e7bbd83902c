// The FPU's arithmetic on bit patterns, as the architecture defines it:
// every function takes its operands as raw single (or half) precision bits
// and FPSCR, reads the rounding mode, FZ, DN and AHP from FPSCR, and ORs the
// cumulative exception flags it raises into it. These are the exact
// (integer) forms; vfp_execute adds a host fast path in front of some.
#pragma once

#include <cstdint>

namespace vboard::engine::fp {

// FPSCR fields.
inline constexpr std::uint32_t kIOC = 1U << 0; // invalid operation
inline constexpr std::uint32_t kDZC = 1U << 1; // division by zero
inline constexpr std::uint32_t kOFC = 1U << 2; // overflow
inline constexpr std::uint32_t kUFC = 1U << 3; // underflow
inline constexpr std::uint32_t kIXC = 1U << 4; // inexact
inline constexpr std::uint32_t kIDC = 1U << 7; // input denormal (flushed)
inline constexpr std::uint32_t kRModeShift = 22;
inline constexpr std::uint32_t kRMode = 3U << kRModeShift;
inline constexpr std::uint32_t kFZ = 1U << 24;
inline constexpr std::uint32_t kDN = 1U << 25;
inline constexpr std::uint32_t kAHP = 1U << 26;
inline constexpr std::uint32_t kNZCV = 0xFU << 28;
// The bits FPSCR implements on this FPU; the rest read as zero.
inline constexpr std::uint32_t kFpscrMask = kNZCV | kAHP | kDN | kFZ | kRMode | kIDC | 0x1FU;

enum RMode : std::uint32_t { kNearest = 0, kPlusInf = 1, kMinusInf = 2, kZero = 3 };

inline constexpr std::uint32_t kDefaultNaN = 0x7FC00000U;

constexpr std::uint32_t neg(std::uint32_t a) { return a ^ 0x80000000U; }
constexpr std::uint32_t abs(std::uint32_t a) { return a & 0x7FFFFFFFU; }

std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr);
std::uint32_t sub(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr);
std::uint32_t mul(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr);
std::uint32_t div(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr);
std::uint32_t sqrt(std::uint32_t a, std::uint32_t &fpscr);
// addend + a * b, rounded once (the VFMA family).
std::uint32_t mul_add(std::uint32_t addend, std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr);
// FPSCR.NZCV from comparing a with b; `quiet_nan_exc` makes a quiet NaN
// operand invalid too (VCMPE).
void compare(std::uint32_t a, std::uint32_t b, bool quiet_nan_exc, std::uint32_t &fpscr);

// Float to a `size`-bit (16 or 32) fixed-point number with `frac_bits`
// fraction bits (0 for an integer), saturating; the result sign- or
// zero-extended to 32 bits. `round_to_zero` overrides FPSCR's mode (VCVT).
std::uint32_t to_fixed(std::uint32_t a, unsigned size, unsigned frac_bits, bool is_unsigned,
                       bool round_to_zero, std::uint32_t &fpscr);
// The low `size` bits of `a` as a fixed-point number to float, rounded by
// FPSCR's mode.
std::uint32_t from_fixed(std::uint32_t a, unsigned size, unsigned frac_bits, bool is_unsigned,
                         std::uint32_t &fpscr);

std::uint32_t half_to_single(std::uint16_t h, std::uint32_t &fpscr);
std::uint16_t single_to_half(std::uint32_t a, std::uint32_t &fpscr);

} // namespace vboard::engine::fp
