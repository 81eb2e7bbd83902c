// Running a decoded instruction. The common case (round to nearest, normal
// operands, a normal result) takes the host's arithmetic; everything else
// the exact integer forms of vfp_arith.cpp.
//
// Why the fast path is exact: a product of two singles is exact in double;
// a sum is exact in double while the exponents differ by at most 28, and
// inexact in single otherwise; a sum, quotient or square root rounded to
// double and then to single is rounded correctly, because double carries
// more than twice single's precision plus two bits, and a quotient or root
// is a single value only if it is exact. Converting the double to float
// rounds to nearest (the host's mode, which nothing here changes), and
// comparing the two says whether the result was inexact. Results that are
// tiny before rounding, overflow, are zero or not a number go to the exact
// forms.
#include "vfp.h"
#include "vfp_arith.h"

#include <algorithm>
#include <array>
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

// addend + a * b rounded once. The product of two singles is exact in
// double, and the classic two-sum recovers the double sum's rounding error
// exactly; rounding the double sum to single is then the correct rounding of
// the exact value unless the sum lies on a midpoint between two singles with
// an error left over (the error decides the side: the exact form does it).
// Inexact when either rounding lost something.
uint32_t fused(uint32_t addend, uint32_t a, uint32_t b, uint32_t &fpscr) {
  const uint32_t ec = (addend >> 23) & 0xFFU;
  if (fast_ok(fpscr, a, b) && ec - 1U < 254U) {
    const double p = host(a) * host(b);
    const double c = host(addend);
    const double sum = p + c;
    const double bp = sum - p;
    const double err = (p - (sum - bp)) + (c - bp);
    const bool midpoint = (std::bit_cast<std::uint64_t>(sum) & 0x1FFFFFFFU) == 0x10000000U;
    uint32_t out = 0;
    // At the smallest normal the exact value may still be tiny.
    if (!(err != 0 && midpoint) && std::fabs(sum) > kMinNormal && finish(sum, err != 0, fpscr, out))
      return out;
  }
  return fp::mul_add(addend, a, b, fpscr);
}

// One small function per kind, dispatched by a table: each stays a leaf
// on its fast path (a switch over all of them in one function saves and
// restores registers that only the slow paths need).
using Handler = void (*)(const VfpOp &, FpRegs &);

void vmla(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = add<false>(f.s[o.d], mul(f.s[o.n], f.s[o.m], f.fpscr), f.fpscr);
}
void vmls(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = add<false>(f.s[o.d], fp::neg(mul(f.s[o.n], f.s[o.m], f.fpscr)), f.fpscr);
}
void vnmla(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = add<false>(fp::neg(f.s[o.d]), fp::neg(mul(f.s[o.n], f.s[o.m], f.fpscr)), f.fpscr);
}
void vnmls(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = add<false>(fp::neg(f.s[o.d]), mul(f.s[o.n], f.s[o.m], f.fpscr), f.fpscr);
}
void vmul(const VfpOp &o, FpRegs &f) { f.s[o.d] = mul(f.s[o.n], f.s[o.m], f.fpscr); }
void vnmul(const VfpOp &o, FpRegs &f) { f.s[o.d] = fp::neg(mul(f.s[o.n], f.s[o.m], f.fpscr)); }
void vadd(const VfpOp &o, FpRegs &f) { f.s[o.d] = add<false>(f.s[o.n], f.s[o.m], f.fpscr); }
void vsub(const VfpOp &o, FpRegs &f) { f.s[o.d] = add<true>(f.s[o.n], f.s[o.m], f.fpscr); }
void vdiv(const VfpOp &o, FpRegs &f) { f.s[o.d] = div(f.s[o.n], f.s[o.m], f.fpscr); }
void vfma(const VfpOp &o, FpRegs &f) { f.s[o.d] = fused(f.s[o.d], f.s[o.n], f.s[o.m], f.fpscr); }
void vfms(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = fused(f.s[o.d], fp::neg(f.s[o.n]), f.s[o.m], f.fpscr);
}
void vfnma(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = fused(fp::neg(f.s[o.d]), fp::neg(f.s[o.n]), f.s[o.m], f.fpscr);
}
void vfnms(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = fused(fp::neg(f.s[o.d]), f.s[o.n], f.s[o.m], f.fpscr);
}
void vmov_imm(const VfpOp &o, FpRegs &f) { f.s[o.d] = o.imm; }
void vmov(const VfpOp &o, FpRegs &f) { f.s[o.d] = f.s[o.m]; }
void vabs(const VfpOp &o, FpRegs &f) { f.s[o.d] = fp::abs(f.s[o.m]); }
void vneg(const VfpOp &o, FpRegs &f) { f.s[o.d] = fp::neg(f.s[o.m]); }
void vsqrt(const VfpOp &o, FpRegs &f) { f.s[o.d] = sqrt(f.s[o.m], f.fpscr); }
void vcvt_f32_f16(const VfpOp &o, FpRegs &f) {
  const uint32_t sm = f.s[o.m];
  const auto half = static_cast<std::uint16_t>((o.flags & kVfpTop) ? sm >> 16 : sm);
  f.s[o.d] = fp::half_to_single(half, f.fpscr);
}
void vcvt_f16_f32(const VfpOp &o, FpRegs &f) {
  const uint32_t half = fp::single_to_half(f.s[o.m], f.fpscr);
  const uint32_t sd = f.s[o.d];
  f.s[o.d] = (o.flags & kVfpTop) ? (sd & 0xFFFFU) | (half << 16) : (sd & 0xFFFF0000U) | half;
}
void vcmp(const VfpOp &o, FpRegs &f) {
  const uint32_t a = f.s[o.d];
  const uint32_t b = (o.flags & kVfpWithZero) ? 0U : f.s[o.m];
  // Neither a NaN nor a denormal that FZ flushes: the host compares as the
  // target does (zeros of either sign equal) and raises nothing.
  auto plain = [fz = (f.fpscr & fp::kFZ) != 0](uint32_t v) {
    const uint32_t exp = (v >> 23) & 0xFFU;
    return exp != 0xFFU && !(fz && exp == 0 && (v & 0x7FFFFFU) != 0);
  };
  if (plain(a) && plain(b)) {
    const float x = std::bit_cast<float>(a);
    const float y = std::bit_cast<float>(b);
    const uint32_t nzcv = x == y ? 0x6U : x < y ? 0x8U : 0x2U;
    f.fpscr = (f.fpscr & ~fp::kNZCV) | (nzcv << 28);
    return;
  }
  fp::compare(a, b, o.flags & kVfpSignalQuiet, f.fpscr);
}
void vcvt_f32_int(const VfpOp &o, FpRegs &f) {
  if ((f.fpscr & fp::kRMode) == 0) {
    // A 32-bit integer is exact in double and never tiny: the host's
    // conversion rounds it to nearest once.
    const std::uint32_t v = f.s[o.m];
    const double exact = (o.flags & kVfpSigned) ? static_cast<double>(static_cast<std::int32_t>(v))
                                                : static_cast<double>(v);
    const auto r = static_cast<float>(exact);
    if (static_cast<double>(r) != exact) f.fpscr |= fp::kIXC;
    f.s[o.d] = std::bit_cast<uint32_t>(r);
    return;
  }
  f.s[o.d] = fp::from_fixed(f.s[o.m], 32, 0, !(o.flags & kVfpSigned), f.fpscr);
}
void vcvt_int_f32(const VfpOp &o, FpRegs &f) {
  const uint32_t a = f.s[o.m];
  const uint32_t exp = (a >> 23) & 0xFFU;
  const bool is_signed = o.flags & kVfpSigned;
  // Toward zero, a normal operand well inside the range (below 2^30, and
  // not negative for an unsigned result): a C conversion truncates alike.
  if ((o.flags & kVfpRoundZero) && exp - 1U < 126U + 30U && (is_signed || !(a >> 31))) {
    const float x = std::bit_cast<float>(a);
    const auto i = static_cast<std::int32_t>(x);
    if (static_cast<float>(i) != x) f.fpscr |= fp::kIXC;
    f.s[o.d] = static_cast<uint32_t>(i);
    return;
  }
  f.s[o.d] = fp::to_fixed(a, 32, 0, !is_signed, o.flags & kVfpRoundZero, f.fpscr);
}
void vcvt_f32_fixed(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = fp::from_fixed(f.s[o.d], (o.flags & kVfp32Bit) ? 32 : 16, o.imm,
                            !(o.flags & kVfpSigned), f.fpscr);
}
void vcvt_fixed_f32(const VfpOp &o, FpRegs &f) {
  f.s[o.d] = fp::to_fixed(f.s[o.d], (o.flags & kVfp32Bit) ? 32 : 16, o.imm, !(o.flags & kVfpSigned),
                          true, f.fpscr);
}

constexpr std::size_t kKinds = static_cast<std::size_t>(VfpKind::vcvt_fixed_f32) + 1;

constexpr std::array<Handler, kKinds> make_handlers() {
  std::array<Handler, kKinds> t{};
  auto set = [&t](VfpKind k, Handler h) { t[static_cast<std::size_t>(k)] = h; };
  set(VfpKind::vmla, vmla);
  set(VfpKind::vmls, vmls);
  set(VfpKind::vnmla, vnmla);
  set(VfpKind::vnmls, vnmls);
  set(VfpKind::vmul, vmul);
  set(VfpKind::vnmul, vnmul);
  set(VfpKind::vadd, vadd);
  set(VfpKind::vsub, vsub);
  set(VfpKind::vdiv, vdiv);
  set(VfpKind::vfma, vfma);
  set(VfpKind::vfms, vfms);
  set(VfpKind::vfnma, vfnma);
  set(VfpKind::vfnms, vfnms);
  set(VfpKind::vmov_imm, vmov_imm);
  set(VfpKind::vmov, vmov);
  set(VfpKind::vabs, vabs);
  set(VfpKind::vneg, vneg);
  set(VfpKind::vsqrt, vsqrt);
  set(VfpKind::vcvt_f32_f16, vcvt_f32_f16);
  set(VfpKind::vcvt_f16_f32, vcvt_f16_f32);
  set(VfpKind::vcmp, vcmp);
  set(VfpKind::vcvt_f32_int, vcvt_f32_int);
  set(VfpKind::vcvt_int_f32, vcvt_int_f32);
  set(VfpKind::vcvt_f32_fixed, vcvt_f32_fixed);
  set(VfpKind::vcvt_fixed_f32, vcvt_fixed_f32);
  return t;
}

constexpr std::array<Handler, kKinds> kHandlers = make_handlers();
static_assert(std::ranges::none_of(kHandlers, [](Handler h) { return h == nullptr; }),
              "every kind has a handler");

} // namespace

void vfp_execute(const VfpOp &op, FpRegs &fp) {
  kHandlers[static_cast<std::size_t>(op.kind)](op, fp);
}

} // namespace vboard::engine
