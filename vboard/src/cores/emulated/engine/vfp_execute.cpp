// Running a decoded instruction. The common case (round to nearest, normal
// operands, a normal result) takes the host's arithmetic; everything else
// the exact integer forms of vfp_arith.cpp.
//
// Why the fast path is exact: a product of two singles is exact in double;
// a sum is exact in double while the exponents differ by at most 28, and
// inexact in single otherwise; a quotient or square root rounded to double
// and then to single is rounded correctly, because double carries more than
// twice single's precision plus two bits, and it is a single value only if
// it is exact. Converting the double to float rounds to nearest (the host's
// mode, which nothing here changes), and comparing the two says whether
// the result was inexact. Results that are tiny before rounding, overflow,
// are zero or not a number go to the exact forms.
#include "vfp.h"
#include "vfp_arith.h"

#include <bit>
#include <cmath>

namespace vboard::engine {

namespace {

using std::uint32_t;

constexpr double kMinNormal = 0x1p-126;

// Round to nearest, and both operands normal (exponent field 1..254).
bool fast_ok(uint32_t fpscr, uint32_t a, uint32_t b) {
  const uint32_t ea = (a >> 23) & 0xFFU;
  const uint32_t eb = (b >> 23) & 0xFFU;
  return (fpscr & fp::kRMode) == 0 && ea - 1U < 254U && eb - 1U < 254U;
}

// The single nearest `exact` (or nearest the exact value `exact` rounds),
// when it is normal and finite.
bool finish(double exact, bool known_inexact, uint32_t &fpscr, uint32_t &out) {
  const auto r = static_cast<float>(exact);
  const uint32_t bits = std::bit_cast<uint32_t>(r);
  if (std::fabs(exact) < kMinNormal || ((bits >> 23) & 0xFFU) == 0xFFU) return false;
  if (known_inexact || static_cast<double>(r) != exact) fpscr |= fp::kIXC;
  out = bits;
  return true;
}

double host(uint32_t a) { return static_cast<double>(std::bit_cast<float>(a)); }

// a + b, or a - b (not the same as a + -b when b is a NaN).
template <bool subtract> uint32_t add(uint32_t a, uint32_t b, uint32_t &fpscr) {
  if (fast_ok(fpscr, a, b)) {
    const auto ea = static_cast<int>((a >> 23) & 0xFFU);
    const auto eb = static_cast<int>((b >> 23) & 0xFFU);
    const double sum = subtract ? host(a) - host(b) : host(a) + host(b);
    uint32_t out = 0;
    if (finish(sum, std::abs(ea - eb) > 28, fpscr, out)) return out;
  }
  return subtract ? fp::sub(a, b, fpscr) : fp::add(a, b, fpscr);
}

uint32_t mul(uint32_t a, uint32_t b, uint32_t &fpscr) {
  uint32_t out = 0;
  if (fast_ok(fpscr, a, b) && finish(host(a) * host(b), false, fpscr, out)) return out;
  return fp::mul(a, b, fpscr);
}

uint32_t div(uint32_t a, uint32_t b, uint32_t &fpscr) {
  uint32_t out = 0;
  if (fast_ok(fpscr, a, b) && finish(host(a) / host(b), false, fpscr, out)) return out;
  return fp::div(a, b, fpscr);
}

uint32_t sqrt(uint32_t a, uint32_t &fpscr) {
  uint32_t out = 0;
  if (!(a >> 31) && fast_ok(fpscr, a, a) && finish(std::sqrt(host(a)), false, fpscr, out))
    return out;
  return fp::sqrt(a, fpscr);
}

uint32_t to_integer(uint32_t a, const VfpOp &op, uint32_t &fpscr) {
  return fp::to_fixed(a, 32, 0, !(op.flags & kVfpSigned), op.flags & kVfpRoundZero, fpscr);
}

} // namespace

void vfp_execute(const VfpOp &op, FpRegs &fp) {
  uint32_t fpscr = fp.fpscr;
  auto &s = fp.s;
  const uint32_t sd = s[op.d], sn = s[op.n], sm = s[op.m];
  switch (op.kind) {
  case VfpKind::vmla:
    s[op.d] = add<false>(sd, mul(sn, sm, fpscr), fpscr);
    break;
  case VfpKind::vmls:
    s[op.d] = add<false>(sd, fp::neg(mul(sn, sm, fpscr)), fpscr);
    break;
  case VfpKind::vnmla:
    s[op.d] = add<false>(fp::neg(sd), fp::neg(mul(sn, sm, fpscr)), fpscr);
    break;
  case VfpKind::vnmls:
    s[op.d] = add<false>(fp::neg(sd), mul(sn, sm, fpscr), fpscr);
    break;
  case VfpKind::vmul:
    s[op.d] = mul(sn, sm, fpscr);
    break;
  case VfpKind::vnmul:
    s[op.d] = fp::neg(mul(sn, sm, fpscr));
    break;
  case VfpKind::vadd:
    s[op.d] = add<false>(sn, sm, fpscr);
    break;
  case VfpKind::vsub:
    s[op.d] = add<true>(sn, sm, fpscr);
    break;
  case VfpKind::vdiv:
    s[op.d] = div(sn, sm, fpscr);
    break;
  case VfpKind::vfma:
    s[op.d] = fp::mul_add(sd, sn, sm, fpscr);
    break;
  case VfpKind::vfms:
    s[op.d] = fp::mul_add(sd, fp::neg(sn), sm, fpscr);
    break;
  case VfpKind::vfnma:
    s[op.d] = fp::mul_add(fp::neg(sd), fp::neg(sn), sm, fpscr);
    break;
  case VfpKind::vfnms:
    s[op.d] = fp::mul_add(fp::neg(sd), sn, sm, fpscr);
    break;
  case VfpKind::vmov_imm:
    s[op.d] = op.imm;
    break;
  case VfpKind::vmov:
    s[op.d] = sm;
    break;
  case VfpKind::vabs:
    s[op.d] = fp::abs(sm);
    break;
  case VfpKind::vneg:
    s[op.d] = fp::neg(sm);
    break;
  case VfpKind::vsqrt:
    s[op.d] = sqrt(sm, fpscr);
    break;
  case VfpKind::vcvt_f32_f16: {
    const auto half = static_cast<std::uint16_t>((op.flags & kVfpTop) ? sm >> 16 : sm);
    s[op.d] = fp::half_to_single(half, fpscr);
    break;
  }
  case VfpKind::vcvt_f16_f32: {
    const uint32_t half = fp::single_to_half(sm, fpscr);
    s[op.d] = (op.flags & kVfpTop) ? (sd & 0xFFFFU) | (half << 16) : (sd & 0xFFFF0000U) | half;
    break;
  }
  case VfpKind::vcmp:
    fp::compare(sd, (op.flags & kVfpWithZero) ? 0U : sm, op.flags & kVfpSignalQuiet, fpscr);
    break;
  case VfpKind::vcvt_f32_int:
    s[op.d] = fp::from_fixed(sm, 32, 0, !(op.flags & kVfpSigned), fpscr);
    break;
  case VfpKind::vcvt_int_f32:
    s[op.d] = to_integer(sm, op, fpscr);
    break;
  case VfpKind::vcvt_f32_fixed:
    s[op.d] = fp::from_fixed(sd, (op.flags & kVfp32Bit) ? 32 : 16, op.imm,
                             !(op.flags & kVfpSigned), fpscr);
    break;
  case VfpKind::vcvt_fixed_f32:
    s[op.d] = fp::to_fixed(sd, (op.flags & kVfp32Bit) ? 32 : 16, op.imm, !(op.flags & kVfpSigned),
                           true, fpscr);
    break;
  }
  fp.fpscr = fpscr;
}

} // namespace vboard::engine
