// Unpacking an operand and rounding an exact value to a format, the two
// steps every arithmetic instruction shares (the architecture's FPUnpack
// and FPRound), with NaN selection.
#pragma once

#include "vfp_arith.h"

#include <cstdint>

namespace vboard::engine::fp {

enum class Type : std::uint8_t { zero, nonzero, infinity, quiet_nan, signalling_nan };

// A finite non-zero value is sig * 2^exp (sig != 0); zeros and infinities
// keep only the sign.
struct Unpacked {
  Type type = Type::zero;
  bool sign = false;
  std::int32_t exp = 0;
  std::uint64_t sig = 0;

  bool nan() const { return type == Type::quiet_nan || type == Type::signalling_nan; }
  bool inf() const { return type == Type::infinity; }
  bool zero() const { return type == Type::zero; }
};

// A single-precision operand; with FPSCR.FZ a denormal reads as zero of
// its sign and raises IDC.
Unpacked unpack(std::uint32_t a, std::uint32_t &fpscr);
// A half-precision operand (never flushed; with AHP there are no
// infinities or NaNs).
Unpacked unpack_half(std::uint16_t h, std::uint32_t fpscr);

enum class Format : std::uint8_t { single, half };

// Rounds sign * sig * 2^exp (sig != 0) by FPSCR's mode to `format`: flush
// to zero (single only, tininess before rounding), underflow, overflow and
// inexact as the architecture raises them.
std::uint32_t round(bool sign, std::uint64_t sig, std::int32_t exp, Format format,
                    std::uint32_t &fpscr);

// The NaN a NaN operand gives: quietened (raising IOC) when signalling,
// the default NaN under FPSCR.DN.
std::uint32_t process_nan(Type type, std::uint32_t bits, std::uint32_t &fpscr);
// The first signalling NaN among the operands, else the first quiet NaN;
// false when there is none.
bool process_nans(const Unpacked &a, const Unpacked &b, std::uint32_t abits, std::uint32_t bbits,
                  std::uint32_t &fpscr, std::uint32_t &result);

constexpr std::uint32_t zero_bits(bool sign) { return sign ? 0x80000000U : 0U; }
constexpr std::uint32_t infinity_bits(bool sign) { return zero_bits(sign) | 0x7F800000U; }
constexpr std::uint32_t rmode(std::uint32_t fpscr) { return (fpscr >> kRModeShift) & 3U; }

} // namespace vboard::engine::fp
