// The exact arithmetic: each operation forms its result as an integer
// significand and exponent that holds the exact value, or enough of it plus
// a sticky bit to round it as the exact value would be rounded, and leaves
// the rounding to round().
#include "vfp_round.h"

#include <bit>
#include <cmath>

namespace vboard::engine::fp {

namespace {

struct Exact {
  bool sign;
  std::uint64_t sig; // 0: the exact result is zero
  std::int32_t exp;
};

// sig shifted so that its leading one is bit 62, and the exponent to match.
void normalise(std::uint64_t &sig, std::int32_t &exp) {
  const int shift = std::countl_zero(sig) - 1;
  sig <<= shift;
  exp -= shift;
}

// a + b for non-zero finite values. The smaller one is aligned with its
// shifted-out bits kept as a sticky bit 0: with the larger one's leading
// bit at 62 at least 36 bits stay between the rounding point and bit 0.
Exact exact_add(Exact a, Exact b) {
  normalise(a.sig, a.exp);
  normalise(b.sig, b.exp);
  if (a.exp < b.exp || (a.exp == b.exp && a.sig < b.sig)) std::swap(a, b);
  const std::int32_t shift = a.exp - b.exp;
  if (shift >= 63)
    b.sig = 1;
  else if (shift > 0)
    b.sig = (b.sig >> shift) | ((b.sig & ((std::uint64_t{1} << shift) - 1U)) != 0 ? 1U : 0U);
  if (a.sign == b.sign) return {a.sign, a.sig + b.sig, a.exp};
  return {a.sign, a.sig - b.sig, a.exp};
}

// Sum of two non-NaN operands, infinities and zeros as the architecture
// treats them in an addition (b's sign already flipped for a subtraction).
std::uint32_t add_unpacked(const Unpacked &a, const Unpacked &b, std::uint32_t &fpscr) {
  if (a.inf() && b.inf() && a.sign != b.sign) {
    fpscr |= kIOC;
    return kDefaultNaN;
  }
  if ((a.inf() && !a.sign) || (b.inf() && !b.sign)) return infinity_bits(false);
  if (a.inf() || b.inf()) return infinity_bits(true);
  if (a.zero() && b.zero() && a.sign == b.sign) return zero_bits(a.sign);
  Exact sum{};
  if (a.zero())
    sum = {b.sign, b.sig, b.exp};
  else if (b.zero())
    sum = {a.sign, a.sig, a.exp};
  else
    sum = exact_add({a.sign, a.sig, a.exp}, {b.sign, b.sig, b.exp});
  if (sum.sig == 0) return zero_bits(rmode(fpscr) == kMinusInf);
  return round(sum.sign, sum.sig, sum.exp, Format::single, fpscr);
}

std::uint64_t isqrt(std::uint64_t v) {
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v)
    --r;
  while ((r + 1) * (r + 1) <= v)
    ++r;
  return r;
}

} // namespace

std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr) {
  const Unpacked ua = unpack(a, fpscr);
  const Unpacked ub = unpack(b, fpscr);
  std::uint32_t result = 0;
  if (process_nans(ua, ub, a, b, fpscr, result)) return result;
  return add_unpacked(ua, ub, fpscr);
}

std::uint32_t sub(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr) {
  const Unpacked ua = unpack(a, fpscr);
  Unpacked ub = unpack(b, fpscr);
  std::uint32_t result = 0;
  if (process_nans(ua, ub, a, b, fpscr, result)) return result;
  ub.sign = !ub.sign;
  return add_unpacked(ua, ub, fpscr);
}

std::uint32_t mul(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr) {
  const Unpacked ua = unpack(a, fpscr);
  const Unpacked ub = unpack(b, fpscr);
  std::uint32_t result = 0;
  if (process_nans(ua, ub, a, b, fpscr, result)) return result;
  const bool sign = ua.sign != ub.sign;
  if ((ua.inf() && ub.zero()) || (ua.zero() && ub.inf())) {
    fpscr |= kIOC;
    return kDefaultNaN;
  }
  if (ua.inf() || ub.inf()) return infinity_bits(sign);
  if (ua.zero() || ub.zero()) return zero_bits(sign);
  return round(sign, ua.sig * ub.sig, ua.exp + ub.exp, Format::single, fpscr);
}

std::uint32_t div(std::uint32_t a, std::uint32_t b, std::uint32_t &fpscr) {
  const Unpacked ua = unpack(a, fpscr);
  const Unpacked ub = unpack(b, fpscr);
  std::uint32_t result = 0;
  if (process_nans(ua, ub, a, b, fpscr, result)) return result;
  const bool sign = ua.sign != ub.sign;
  if ((ua.inf() && ub.inf()) || (ua.zero() && ub.zero())) {
    fpscr |= kIOC;
    return kDefaultNaN;
  }
  if (ua.inf() || ub.zero()) {
    if (!ua.inf()) fpscr |= kDZC;
    return infinity_bits(sign);
  }
  if (ua.zero() || ub.inf()) return zero_bits(sign);
  // Dividend's leading one at bit 62, divisor's at bit 23: a quotient of at
  // least 38 bits, the remainder as sticky bit 0.
  std::uint64_t num = ua.sig;
  std::int32_t num_exp = ua.exp;
  normalise(num, num_exp);
  const int den_shift = std::countl_zero(ub.sig) - 40;
  const std::uint64_t den = ub.sig << den_shift;
  const std::int32_t den_exp = ub.exp - den_shift;
  const std::uint64_t q = (num / den) | ((num % den) != 0 ? 1U : 0U);
  return round(sign, q, num_exp - den_exp, Format::single, fpscr);
}

std::uint32_t sqrt(std::uint32_t a, std::uint32_t &fpscr) {
  const Unpacked ua = unpack(a, fpscr);
  if (ua.nan()) return process_nan(ua.type, a, fpscr);
  if (ua.zero()) return zero_bits(ua.sign);
  if (ua.inf() && !ua.sign) return infinity_bits(false);
  if (ua.sign) {
    fpscr |= kIOC;
    return kDefaultNaN;
  }
  // sig * 2^exp with exp even and sig in [2^60, 2^62): its root in
  // [2^30, 2^31), one more bit below it for the sticky bit.
  std::uint64_t sig = ua.sig;
  std::int32_t exp = ua.exp;
  const int shift = std::countl_zero(sig) - 2;
  sig <<= shift;
  exp -= shift;
  if (exp & 1) {
    sig >>= 1; // the bit shifted out is zero: at most 24 significant bits
    ++exp;
  }
  const std::uint64_t r = isqrt(sig);
  const std::uint64_t root = (r << 1) | (r * r != sig ? 1U : 0U);
  return round(false, root, exp / 2 - 1, Format::single, fpscr);
}

std::uint32_t mul_add(std::uint32_t addend, std::uint32_t a, std::uint32_t b,
                      std::uint32_t &fpscr) {
  const Unpacked uc = unpack(addend, fpscr);
  const Unpacked ua = unpack(a, fpscr);
  const Unpacked ub = unpack(b, fpscr);
  const bool invalid_product = (ua.inf() && ub.zero()) || (ua.zero() && ub.inf());
  // NaNs in the order addend, a, b: signalling ones first.
  std::uint32_t result = 0;
  bool done = true;
  if (uc.type == Type::signalling_nan)
    result = process_nan(uc.type, addend, fpscr);
  else if (ua.type == Type::signalling_nan)
    result = process_nan(ua.type, a, fpscr);
  else if (ub.type == Type::signalling_nan)
    result = process_nan(ub.type, b, fpscr);
  else if (uc.type == Type::quiet_nan)
    result = process_nan(uc.type, addend, fpscr);
  else if (ua.type == Type::quiet_nan)
    result = process_nan(ua.type, a, fpscr);
  else if (ub.type == Type::quiet_nan)
    result = process_nan(ub.type, b, fpscr);
  else
    done = false;
  // A quiet NaN addend does not hide an invalid product.
  if (uc.type == Type::quiet_nan && invalid_product) {
    fpscr |= kIOC;
    return kDefaultNaN;
  }
  if (done) return result;

  const bool product_sign = ua.sign != ub.sign;
  const bool product_inf = ua.inf() || ub.inf();
  const bool product_zero = ua.zero() || ub.zero();
  if (invalid_product || (uc.inf() && product_inf && uc.sign != product_sign)) {
    fpscr |= kIOC;
    return kDefaultNaN;
  }
  if ((uc.inf() && !uc.sign) || (product_inf && !product_sign)) return infinity_bits(false);
  if (uc.inf() || product_inf) return infinity_bits(true);
  if (uc.zero() && product_zero && uc.sign == product_sign) return zero_bits(uc.sign);
  Exact sum{};
  if (product_zero)
    sum = {uc.sign, uc.sig, uc.exp};
  else if (uc.zero())
    sum = {product_sign, ua.sig * ub.sig, ua.exp + ub.exp};
  else
    sum = exact_add({uc.sign, uc.sig, uc.exp}, {product_sign, ua.sig * ub.sig, ua.exp + ub.exp});
  if (sum.sig == 0) return zero_bits(rmode(fpscr) == kMinusInf);
  return round(sum.sign, sum.sig, sum.exp, Format::single, fpscr);
}

void compare(std::uint32_t a, std::uint32_t b, bool quiet_nan_exc, std::uint32_t &fpscr) {
  const Unpacked ua = unpack(a, fpscr);
  const Unpacked ub = unpack(b, fpscr);
  std::uint32_t nzcv = 0;
  if (ua.nan() || ub.nan()) {
    nzcv = 0x3; // unordered: C and V
    if (ua.type == Type::signalling_nan || ub.type == Type::signalling_nan || quiet_nan_exc)
      fpscr |= kIOC;
  } else {
    // Zeros (flushed denormals among them) compare equal whatever their
    // sign; otherwise magnitudes order as their bit patterns do.
    auto key = [](const Unpacked &u, std::uint32_t bits) -> std::int64_t {
      if (u.zero()) return 0;
      const std::int64_t mag = bits & 0x7FFFFFFFU;
      return u.sign ? -mag : mag;
    };
    const std::int64_t ka = key(ua, a);
    const std::int64_t kb = key(ub, b);
    nzcv = ka == kb ? 0x6 : ka < kb ? 0x8 : 0x2;
  }
  fpscr = (fpscr & ~kNZCV) | (nzcv << 28);
}

} // namespace vboard::engine::fp
