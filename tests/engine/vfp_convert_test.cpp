// Conversions, comparisons and VMOV immediate in lockstep with the
// reference.
#include "engine/vfp_lockstep.h"

#include <cmath>

namespace vfp_test {
namespace {

using vboard::engine::kVfp32Bit;
using vboard::engine::kVfpSigned;
using vboard::engine::VfpKind;

std::uint32_t half_operand(Rng &rng) {
  const std::uint32_t sign = (rng.bits() & 1U) << 15;
  const std::uint32_t frac = rng.bits() & 0x3FFU;
  switch (rng.below(6)) {
  case 0:
    return sign | (rng.one_in(2) ? 0 : frac); // zero, denormal
  case 1:
    return sign | 0x7C00U | (rng.one_in(3) ? 0 : frac); // infinity, NaN
  default:
    return sign | (rng.bits() & 0x7FFFU);
  }
}

// A float at or next to an integer conversion edge, scaled by the fraction
// bits: the limits of each size, ties, just inside and outside.
std::uint32_t conversion_edge(Rng &rng, unsigned frac_bits) {
  static constexpr double kEdges[] = {0,
                                      1,
                                      2,
                                      3,
                                      32767,
                                      32768,
                                      65535,
                                      65536,
                                      2147483647,
                                      2147483648.0,
                                      4294967295.0,
                                      4294967296.0,
                                      8388607,
                                      16777216};
  static constexpr double kDeltas[] = {0, 0.5, -0.5, 0.25, 0.75, -0.25, 1, -1, 1.5};
  double v = kEdges[rng.below(std::size(kEdges))] + kDeltas[rng.below(std::size(kDeltas))];
  if (rng.one_in(2)) v = -v;
  auto f = static_cast<float>(std::ldexp(v, -static_cast<int>(frac_bits)));
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  if (rng.one_in(4)) bits += rng.below(3) - 1U; // the float next to it
  return bits;
}

struct ConvertClass {
  const char *name;
  std::uint32_t opc2_t; // opc2:T (or opc2:sx) in the Vn:N position
  bool fixed_point;     // the Vm:M field is imm4:i, Sd the operand
  Operands operands;
};

void halves(Rng &rng, const VfpOp &op, FpRegs &r) {
  r.s[op.m] = half_operand(rng) | (half_operand(rng) << 16);
}
void compared(Rng &rng, const VfpOp &op, FpRegs &r) {
  if (rng.one_in(2)) r.s[op.m] = related_operand(rng, r.s[op.d]);
}
void integers(Rng &rng, const VfpOp &op, FpRegs &r) { r.s[op.m] = integer_operand(rng); }
void to_integer(Rng &rng, const VfpOp &op, FpRegs &r) {
  if (rng.below(3) != 0) r.s[op.m] = conversion_edge(rng, 0);
}
void fixed(Rng &rng, const VfpOp &op, FpRegs &r) {
  if (op.kind == VfpKind::vcvt_f32_fixed)
    r.s[op.d] = integer_operand(rng);
  else if (rng.below(3) != 0)
    r.s[op.d] = conversion_edge(rng, op.imm);
}

// The reference keeps a NaN's sign when it converts it to the alternative
// half format. The architecture's FPSingleToHalf says "if fpscr_val<26> ==
// '1' then result = Zeros(16)": +0.0 whatever the sign, with Invalid
// Operation.
bool alternative_half_nan(const VfpOp &op, const FpRegs &before, FpRegs &documented) {
  const std::uint32_t sm = before.s[op.m];
  const bool nan = (sm & 0x7F800000U) == 0x7F800000U && (sm & 0x7FFFFFU) != 0;
  if (op.kind != VfpKind::vcvt_f16_f32 || !nan || !(before.fpscr & (1U << 26))) return false;
  documented = before;
  const std::uint32_t keep = (op.flags & vboard::engine::kVfpTop) ? 0x0000FFFFU : 0xFFFF0000U;
  documented.s[op.d] = before.s[op.d] & keep;
  documented.fpscr |= 1U; // IOC
  return true;
}

class Conversion : public ::testing::TestWithParam<ConvertClass> {};

TEST_P(Conversion, MatchesTheReference) {
  const ConvertClass &c = GetParam();
  lockstep(
      c.name,
      [&](Rng &rng) {
        std::uint32_t m = rng.below(32);
        if (c.fixed_point) m = rng.below((c.opc2_t & 1U) ? 32 : 17); // at least no fraction bits
        if (c.opc2_t == 0xA || c.opc2_t == 0xB) m = 0;               // VCMP with zero
        return encode(0xB, c.opc2_t, true, rng.below(32), m);
      },
      c.operands, alternative_half_nan);
}

const ConvertClass kConvert[] = {
    {"vcvtb_f32_f16", 0x4, false, halves},
    {"vcvtt_f32_f16", 0x5, false, halves},
    {"vcvtb_f16_f32", 0x6, false, no_operands},
    {"vcvtt_f16_f32", 0x7, false, no_operands},
    {"vcmp", 0x8, false, compared},
    {"vcmpe", 0x9, false, compared},
    {"vcmp_zero", 0xA, false, no_operands},
    {"vcmpe_zero", 0xB, false, no_operands},
    {"vcvt_f32_u32", 0x10, false, integers},
    {"vcvt_f32_s32", 0x11, false, integers},
    {"vcvtr_u32_f32", 0x18, false, to_integer},
    {"vcvt_u32_f32", 0x19, false, to_integer},
    {"vcvtr_s32_f32", 0x1A, false, to_integer},
    {"vcvt_s32_f32", 0x1B, false, to_integer},
    {"vcvt_f32_s16_fixed", 0x14, true, fixed},
    {"vcvt_f32_s32_fixed", 0x15, true, fixed},
    {"vcvt_f32_u16_fixed", 0x16, true, fixed},
    {"vcvt_f32_u32_fixed", 0x17, true, fixed},
    {"vcvt_s16_f32_fixed", 0x1C, true, fixed},
    {"vcvt_s32_f32_fixed", 0x1D, true, fixed},
    {"vcvt_u16_f32_fixed", 0x1E, true, fixed},
    {"vcvt_u32_f32_fixed", 0x1F, true, fixed},
};
INSTANTIATE_TEST_SUITE_P(Vfp, Conversion, ::testing::ValuesIn(kConvert),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Every one of the 256 immediates, into random registers.
TEST(VfpImmediate, EveryImmediateMatchesTheReference) {
  ReferenceFpu reference;
  Rng rng(256);
  for (std::uint32_t imm8 = 0; imm8 < 256; ++imm8) {
    const std::uint32_t insn =
        encode(0xB, (imm8 >> 4) << 1, false, rng.below(32), (imm8 & 0xFU) << 1);
    VfpOp op;
    ASSERT_TRUE(vboard::engine::vfp_decode(insn, op)) << fmt::format("0x{:08X}", insn);
    FpRegs before;
    for (auto &s : before.s)
      s = rng.bits();
    before.fpscr = random_fpscr(rng);
    FpRegs theirs = before;
    reference.load(insn);
    ASSERT_TRUE(reference.run(theirs));
    FpRegs ours = before;
    vboard::engine::vfp_execute(op, ours);
    EXPECT_TRUE(ours.s == theirs.s && ours.fpscr == theirs.fpscr)
        << describe(insn, op, before, ours, theirs);
  }
}

} // namespace
} // namespace vfp_test
