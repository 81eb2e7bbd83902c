// Conversions: float to and from integers and fixed-point numbers, and
// between single and half precision (IEEE or the alternative format).
#include "vfp_round.h"

#include <bit>

namespace vboard::engine::fp {

// Takes the magnitude apart into an integer and a class for the leftover fraction, restates both
// as a floor, and lets the rounding mode decide only whether to add one. NaNs give zero with kIOC;
// infinities and out-of-range values go to the nearer limit.
std::uint32_t to_fixed(std::uint32_t a, unsigned size, unsigned frac_bits, bool is_unsigned,
                       bool round_to_zero, std::uint32_t &fpscr) {
  const std::uint32_t mode = round_to_zero ? std::uint32_t{kZero} : rmode(fpscr);
  const Unpacked u = unpack(a, fpscr);
  const std::int64_t max =
      is_unsigned ? (std::int64_t{1} << size) - 1 : (std::int64_t{1} << (size - 1)) - 1;
  const std::int64_t min = is_unsigned ? 0 : -(std::int64_t{1} << (size - 1));
  const std::uint32_t size_mask = size == 32 ? 0xFFFFFFFFU : 0xFFFFU;
  auto extend = [&](std::int64_t v) {
    // The 16-bit forms fill the register sign- or zero-extended.
    return (static_cast<std::uint32_t>(v) & size_mask) | (v < 0 ? ~size_mask : 0U);
  };
  auto saturate = [&](bool negative) {
    fpscr |= kIOC; // the conversion overflowed: no inexact
    return extend(negative ? min : max);
  };
  if (u.nan()) {
    fpscr |= kIOC;
    return 0;
  }
  if (u.inf()) return saturate(u.sign);
  if (u.zero()) return 0;

  // |value| * 2^frac_bits = sig * 2^shift: its integer part and the class
  // of the fraction left over.
  const std::int32_t shift = u.exp + static_cast<std::int32_t>(frac_bits);
  const std::int32_t top = 63 - std::countl_zero(u.sig) + shift; // leading one's weight
  // A magnitude of 2^40 or more exceeds every 32-bit range whatever the rounding, and leaving here
  // keeps the left shift below within 64 bits.
  if (top >= 40) return saturate(u.sign);
  std::int64_t integer = 0;
  int error = 0; // 0 none, 1 below half, 2 half, 3 above half
  if (shift >= 0) {
    integer = static_cast<std::int64_t>(u.sig << shift);
  } else if (shift < -64) {
    error = 1;
  } else {
    const auto right = static_cast<unsigned>(-shift);
    // Shifting a 64-bit value by 64 is undefined in C++, so that distance is handled apart:
    // nothing reaches the integer and the whole significand is fraction.
    integer = right == 64 ? 0 : static_cast<std::int64_t>(u.sig >> right);
    const std::uint64_t rest = right == 64 ? u.sig : u.sig & ((std::uint64_t{1} << right) - 1U);
    const std::uint64_t half = std::uint64_t{1} << (right - 1);
    if (rest != 0) error = rest < half ? 1 : rest == half ? 2 : 3;
  }
  if (u.sign) {
    // RoundDown of the negative value: one below, the fraction mirrored.
    integer = -integer;
    // With -2.75, integer -2 and error 3 become -3 and error 1: a quarter above the floor. Nearest
    // then keeps -3, while toward zero adds one and gives -2.
    if (error != 0) {
      --integer;
      error = 4 - error;
    }
  }
  bool round_up = false;
  switch (mode) {
  case kNearest:
    round_up = error == 3 || (error == 2 && (integer & 1));
    break;
  case kPlusInf:
    round_up = error != 0;
    break;
  case kMinusInf:
    break;
  default:
    round_up = error != 0 && integer < 0;
    break;
  }
  if (round_up) ++integer;
  // The range is tested after rounding, because rounding can cross a limit either way: 32767.5 to
  // nearest becomes 32768 and saturates a signed 16-bit result, while -0.25 to an unsigned one has
  // floor -1 but rounds up to a valid 0.
  if (integer > max) return saturate(false);
  if (integer < min) return saturate(true);
  if (error != 0) fpscr |= kIXC;
  return extend(integer);
}

// The fraction bits simply become a negative exponent: 0x0180 with 8 of them is 384 * 2^-8 = 1.5.
std::uint32_t from_fixed(std::uint32_t a, unsigned size, unsigned frac_bits, bool is_unsigned,
                         std::uint32_t &fpscr) {
  std::int64_t value = 0;
  if (size == 16)
    value = is_unsigned ? std::int64_t{a & 0xFFFFU} : std::int64_t{static_cast<std::int16_t>(a)};
  else
    value = is_unsigned ? std::int64_t{a} : std::int64_t{static_cast<std::int32_t>(a)};
  if (value == 0) return 0;
  const bool sign = value < 0;
  // Negating in 64 bits keeps -2^31 representable.
  const auto magnitude = static_cast<std::uint64_t>(sign ? -value : value);
  return round(sign, magnitude, -static_cast<std::int32_t>(frac_bits), Format::single, fpscr);
}

std::uint32_t half_to_single(std::uint16_t h, std::uint32_t &fpscr) {
  const Unpacked u = unpack_half(h, fpscr);
  if (u.nan()) {
    if (u.type == Type::signalling_nan) fpscr |= kIOC;
    if (fpscr & kDN) return kDefaultNaN;
    // The nine payload bits move to the top of the single's fraction below the quiet bit, so
    // 0x7E01 becomes 0x7FC02000.
    return zero_bits(u.sign) | 0x7FC00000U | (std::uint32_t{h & 0x1FFU} << 13);
  }
  if (u.inf()) return infinity_bits(u.sign);
  if (u.zero()) return zero_bits(u.sign);
  return round(u.sign, u.sig, u.exp, Format::single, fpscr); // exact
}

std::uint16_t single_to_half(std::uint32_t a, std::uint32_t &fpscr) {
  const Unpacked u = unpack(a, fpscr);
  const std::uint16_t sign = u.sign ? 0x8000U : 0U;
  if (u.nan()) {
    if (fpscr & kAHP) {
      fpscr |= kIOC;
      return 0;
    }
    if (u.type == Type::signalling_nan) fpscr |= kIOC;
    if (fpscr & kDN) return 0x7E00U;
    // The low 13 payload bits are lost; forcing the quiet bit keeps the result a NaN even when no
    // payload survives, as with 0x7F800001, which gives 0x7E00.
    return static_cast<std::uint16_t>(sign | 0x7E00U | ((a >> 13) & 0x1FFU));
  }
  if (u.inf()) {
    // The alternative format has no infinity, so its largest magnitude stands in and the operation
    // counts as invalid.
    if (fpscr & kAHP) {
      fpscr |= kIOC;
      return static_cast<std::uint16_t>(sign | 0x7FFFU);
    }
    return static_cast<std::uint16_t>(sign | 0x7C00U);
  }
  if (u.zero()) return sign;
  return static_cast<std::uint16_t>(round(u.sign, u.sig, u.exp, Format::half, fpscr));
}

} // namespace vboard::engine::fp
