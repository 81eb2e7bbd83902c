/*
 * Splits single and half bit patterns into a sign, an integer significand and a power of two, and
 * packs such a value back into either format. Unpacking is exact apart from flushed denormals, so
 * precision is otherwise lost only in round, where shift_right classes the discarded bits. Zeros,
 * infinities and NaNs must be dealt with before round, which needs a non-zero significand. The
 * fpscr word supplies the modes and collects exception flags, which are only ever set here, not
 * cleared.
 */
#include "vfp_round.h"

#include <algorithm>
#include <bit>

namespace vboard::engine::fp {

Unpacked unpack(std::uint32_t a, std::uint32_t &fpscr) {
  Unpacked u;
  u.sign = (a >> 31) != 0;
  const std::uint32_t exp = (a >> 23) & 0xFFU;
  const std::uint32_t frac = a & 0x7FFFFFU;
  if (exp == 0) {
    if (frac == 0) return u;
    if (fpscr & kFZ) {
      fpscr |= kIDC;
      return u;
    }
    u.type = Type::nonzero;
    u.sig = frac;
    u.exp = -149;
  } else if (exp == 0xFF) {
    if (frac == 0)
      u.type = Type::infinity;
    else
      u.type = (frac & 0x400000U) ? Type::quiet_nan : Type::signalling_nan;
  } else {
    u.type = Type::nonzero;
    u.sig = frac | 0x800000U;
    // 150 is the bias 127 plus 23 fraction bits, as sig is an integer: 1.0 (0x3F800000) becomes
    // 0x800000 * 2^-23.
    u.exp = static_cast<std::int32_t>(exp) - 150;
  }
  return u;
}

Unpacked unpack_half(std::uint16_t h, std::uint32_t fpscr) {
  Unpacked u;
  u.sign = (h >> 15) != 0;
  const std::uint32_t exp = (h >> 10) & 0x1FU;
  const std::uint32_t frac = h & 0x3FFU;
  if (exp == 0) {
    if (frac == 0) return u;
    u.type = Type::nonzero;
    u.sig = frac;
    u.exp = -24;
  } else if (exp == 0x1F && !(fpscr & kAHP)) {
    if (frac == 0)
      u.type = Type::infinity;
    else
      u.type = (frac & 0x200U) ? Type::quiet_nan : Type::signalling_nan;
  } else {
    // With AHP set, exponent 31 lands here as an ordinary number: 0x7C00 gives 0x400 * 2^6 =
    // 65536.
    u.type = Type::nonzero;
    u.sig = frac | 0x400U;
    u.exp = static_cast<std::int32_t>(exp) - 25;
  }
  return u;
}

namespace {

// How far the discarded part lies from the last place kept.
enum class Error : std::uint8_t { none, below_half, half, above_half };

struct Split {
  std::uint64_t kept;
  Error error;
};

// sig / 2^shift, as an integer part and the discarded fraction's class.
Split shift_right(std::uint64_t sig, std::int32_t shift) {
  if (shift <= 0) return {sig << static_cast<unsigned>(-shift), Error::none};
  // sig is below 2^64, so it is less than half of 2^shift; it is non-zero, so the result is still
  // inexact.
  if (shift > 64) return {0, Error::below_half};
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case.
  const std::uint64_t kept = shift == 64 ? 0 : sig >> shift;
  const std::uint64_t rest = shift == 64 ? sig : sig & ((std::uint64_t{1} << shift) - 1U);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  Error error = Error::none;
  if (rest != 0)
    error = rest < half ? Error::below_half : rest == half ? Error::half : Error::above_half;
  return {kept, error};
}

} // namespace

std::uint32_t round(bool sign, std::uint64_t sig, std::int32_t exp, Format format,
                    std::uint32_t &fpscr) {
  const bool single = format == Format::single;
  const std::int32_t min_exp = single ? -126 : -14;
  const std::int32_t exp_bits = single ? 8 : 5;
  const std::int32_t frac_bits = single ? 23 : 10;
  const std::uint32_t sign_bit = sign ? (single ? 0x80000000U : 0x8000U) : 0U;

  const std::int32_t exponent = 63 - std::countl_zero(sig) + exp; // value is in [2^e, 2^(e+1))
  if (single && (fpscr & kFZ) && exponent < min_exp) {
    fpscr |= kUFC; // flushed: no inexact
    return sign_bit;
  }
  std::int32_t biased = std::max(exponent - min_exp + 1, 0);
  // Below min_exp the last place stops moving (2^-149 for single), so denormals keep fewer
  // significant bits.
  const std::int32_t unit = (biased > 0 ? exponent : min_exp) - frac_bits;
  auto [mant, error] = shift_right(sig, unit - exp);
  if (biased == 0 && error != Error::none) fpscr |= kUFC;

  bool round_up = false;
  bool overflow_to_inf = false;
  switch (rmode(fpscr)) {
  case kNearest:
    round_up = error == Error::above_half || (error == Error::half && (mant & 1U));
    overflow_to_inf = true;
    break;
  case kPlusInf:
    round_up = error != Error::none && !sign;
    overflow_to_inf = !sign;
    break;
  case kMinusInf:
    round_up = error != Error::none && sign;
    overflow_to_inf = sign;
    break;
  default:
    break;
  }
  if (round_up) {
    ++mant;
    if (mant == (std::uint64_t{1} << frac_bits)) biased = 1; // a denormal rounded up to normal
    // A carry out of all ones, 0xFFFFFF + 1 in single, moves to the next exponent. This must
    // precede the range checks: 65520 to half is 2047.5 units of 32, ties up to 2048 and becomes
    // infinity.
    if (mant == (std::uint64_t{1} << (frac_bits + 1))) {
      ++biased;
      mant >>= 1;
    }
  }
  const auto frac = static_cast<std::uint32_t>(mant & ((std::uint64_t{1} << frac_bits) - 1U));
  std::uint32_t result = 0;
  if (single || !(fpscr & kAHP)) {
    if (biased >= (1 << exp_bits) - 1) {
      const std::uint32_t inf = single ? 0x7F800000U : 0x7C00U;
      const std::uint32_t max_normal = single ? 0x7F7FFFFFU : 0x7BFFU;
      result = sign_bit | (overflow_to_inf ? inf : max_normal);
      // Inexact is raised even when no bits were discarded, as for exactly 65536 in half.
      fpscr |= kOFC | kIXC;
      return result;
    }
  } else if (biased >= (1 << exp_bits)) { // the alternative half format's range ends here
    // Saturates to the largest magnitude with invalid alone; returning here skips the inexact
    // flag.
    fpscr |= kIOC;
    return sign_bit | 0x7FFFU;
  }
  result = sign_bit | (static_cast<std::uint32_t>(biased) << frac_bits) | frac;
  if (error != Error::none) fpscr |= kIXC;
  return result;
}

std::uint32_t process_nan(Type type, std::uint32_t bits, std::uint32_t &fpscr) {
  if (type == Type::signalling_nan) {
    bits |= 0x400000U;
    fpscr |= kIOC;
  }
  // Tested after quietening, so a signalling NaN raises IOC even when the default NaN replaces it.
  return (fpscr & kDN) ? kDefaultNaN : bits;
}

bool process_nans(const Unpacked &a, const Unpacked &b, std::uint32_t abits, std::uint32_t bbits,
                  std::uint32_t &fpscr, std::uint32_t &result) {
  // A signalling b outranks a quiet a, so its IOC is not lost. With no NaN, result is left
  // unwritten.
  if (a.type == Type::signalling_nan)
    result = process_nan(a.type, abits, fpscr);
  else if (b.type == Type::signalling_nan)
    result = process_nan(b.type, bbits, fpscr);
  else if (a.type == Type::quiet_nan)
    result = process_nan(a.type, abits, fpscr);
  else if (b.type == Type::quiet_nan)
    result = process_nan(b.type, bbits, fpscr);
  else
    return false;
  return true;
}

} // namespace vboard::engine::fp
