// The arithmetic instructions in lockstep with the reference: every class
// of encodings, thousands of biased operand sets under random FPSCR modes.
#include "engine/vfp_lockstep.h"

namespace vfp_test {
namespace {

struct ArithClass {
  const char *name;
  std::uint32_t opc1;
  bool op;
  Operands operands;
};

// Sd near -(Sn * Sm): a multiply-accumulate that cancels, to a tiny or zero
// result, or one that lands on a rounding boundary.
void accumulate_operands(Rng &rng, const VfpOp &op, FpRegs &r) {
  binary_operands(rng, op, r);
  if (rng.one_in(3)) {
    const float product = std::bit_cast<float>(r.s[op.n]) * std::bit_cast<float>(r.s[op.m]);
    const std::uint32_t p = std::bit_cast<std::uint32_t>(product);
    r.s[op.d] = (p ^ (rng.one_in(2) ? 0x80000000U : 0U)) + rng.below(3) - 1U;
  }
}

class Arithmetic : public ::testing::TestWithParam<ArithClass> {};

TEST_P(Arithmetic, MatchesTheReference) {
  const ArithClass &c = GetParam();
  const auto result = lockstep(
      c.name,
      [&](Rng &rng) { return encode(c.opc1, rng.below(32), c.op, rng.below(32), rng.below(32)); },
      c.operands);
  RecordProperty("cases", static_cast<int>(result.cases));
}

const ArithClass kArith[] = {
    {"vadd", 0x3, false, binary_operands},      {"vsub", 0x3, true, binary_operands},
    {"vmul", 0x2, false, binary_operands},      {"vnmul", 0x2, true, binary_operands},
    {"vdiv", 0x8, false, binary_operands},      {"vmla", 0x0, false, accumulate_operands},
    {"vmls", 0x0, true, accumulate_operands},   {"vnmla", 0x1, true, accumulate_operands},
    {"vnmls", 0x1, false, accumulate_operands}, {"vfma", 0xA, false, accumulate_operands},
    {"vfms", 0xA, true, accumulate_operands},   {"vfnma", 0x9, true, accumulate_operands},
    {"vfnms", 0x9, false, accumulate_operands},
};
INSTANTIATE_TEST_SUITE_P(Vfp, Arithmetic, ::testing::ValuesIn(kArith),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// One-operand forms: opc1 = 1x11 with opc2:T in the Vn:N position.
struct UnaryClass {
  const char *name;
  std::uint32_t opc2_t;
};

class Unary : public ::testing::TestWithParam<UnaryClass> {};

TEST_P(Unary, MatchesTheReference) {
  const UnaryClass &c = GetParam();
  lockstep(
      c.name, [&](Rng &rng) { return encode(0xB, c.opc2_t, true, rng.below(32), rng.below(32)); },
      no_operands);
}

const UnaryClass kUnary[] = {{"vmov", 0x0}, {"vabs", 0x1}, {"vneg", 0x2}, {"vsqrt", 0x3}};
INSTANTIATE_TEST_SUITE_P(Vfp, Unary, ::testing::ValuesIn(kUnary),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace vfp_test
