// Decoding: encodings from the assembler to what the executor runs, the
// UNDEFINED ones, agreement with the reference on what is undefined, and
// issue cycles that agree with the block cycle model.
#include "engine/vfp_lockstep.h"

#include "vboard/emulated/thumb.h"

namespace vfp_test {
namespace {

using vboard::engine::vfp_decode;
using vboard::engine::vfp_mnemonic;

// One row of the assembler table: an encoding and the fields the decoder must produce from it. The
// register, immediate and cycle columns hold decoded values, not raw bit fields, so a row also
// pins how split fields such as Vd:D are joined.
struct Decoded {
  std::uint32_t insn; // as arm-none-eabi-as encodes the instruction named
  // Compared with the text vfp_mnemonic gives, so the suffixes matter: "#imm", "#0" and "#fbits"
  // tell forms apart that otherwise share a name, such as the register and immediate VMOV.
  std::string_view mnemonic;
  // The fixed-point rows expect m equal to d, because those instructions convert a register in
  // place and their Vm:M bits hold the fraction count instead.
  int d, n, m; // -1: not an operand
  // The expanded float for VMOV (imm8 = 0x70 gives 0x3F800000) and the number of fraction bits for
  // fixed-point forms. Zero means the row makes no claim about op.imm.
  std::uint32_t imm;
  int cycles;
};

// clang-format off
const Decoded kDecoded[] = {
    {0xEE300A81, "vadd.f32", 0, 1, 2, 0, 1},          // vadd.f32 s0, s1, s2
    {0xEE7FFA6E, "vsub.f32", 31, 30, 29, 0, 1},       // vsub.f32 s31, s30, s29
    {0xEE681A84, "vmul.f32", 3, 17, 8, 0, 1},         // vmul.f32 s3, s17, s8
    {0xEE222AC3, "vnmul.f32", 4, 5, 6, 0, 1},
    {0xEEC43A24, "vdiv.f32", 7, 8, 9, 0, 14},
    {0xEE055A86, "vmla.f32", 10, 11, 12, 0, 3},
    {0xEE476A67, "vmls.f32", 13, 14, 15, 0, 3},
    {0xEE188AC9, "vnmla.f32", 16, 17, 18, 0, 3},
    {0xEE5A9A2A, "vnmls.f32", 19, 20, 21, 0, 3},
    {0xEEABBA8C, "vfma.f32", 22, 23, 24, 0, 3},
    {0xEEEDCA6D, "vfms.f32", 25, 26, 27, 0, 3},
    {0xEE9EEACF, "vfnma.f32", 28, 29, 30, 0, 3},
    {0xEED10A21, "vfnms.f32", 1, 2, 3, 0, 3},
    {0xEEF72A00, "vmov.f32 #imm", 5, -1, -1, 0x3F800000, 1},  // #1.0
    {0xEEBC3A00, "vmov.f32 #imm", 6, -1, -1, 0xBE000000, 1},  // #-0.125
    {0xEEF03A44, "vmov.f32", 7, -1, 8, 0, 1},
    {0xEEF04AC5, "vabs.f32", 9, -1, 10, 0, 1},
    {0xEEF15A46, "vneg.f32", 11, -1, 12, 0, 1},
    {0xEEF16AC7, "vsqrt.f32", 13, -1, 14, 0, 14},
    {0xEEF27A48, "vcvtb.f32.f16", 15, -1, 16, 0, 1},
    {0xEEF28AC9, "vcvtt.f32.f16", 17, -1, 18, 0, 1},
    {0xEEF39A4A, "vcvtb.f16.f32", 19, -1, 20, 0, 1},
    {0xEEF3AACB, "vcvtt.f16.f32", 21, -1, 22, 0, 1},
    {0xEEF4BA4C, "vcmp.f32", 23, -1, 24, 0, 1},
    {0xEEF4CACD, "vcmpe.f32", 25, -1, 26, 0, 1},
    {0xEEF5DA40, "vcmp.f32 #0", 27, -1, -1, 0, 1},
    {0xEEB5EAC0, "vcmpe.f32 #0", 28, -1, -1, 0, 1},
    {0xEEF8EA4F, "vcvt.f32.u32", 29, -1, 30, 0, 1},
    {0xEEF8FAC0, "vcvt.f32.s32", 31, -1, 0, 0, 1},
    {0xEEFC0AC1, "vcvt.u32.f32", 1, -1, 2, 0, 1},
    {0xEEFD1AC2, "vcvt.s32.f32", 3, -1, 4, 0, 1},
    {0xEEFC2A43, "vcvtr.u32.f32", 5, -1, 6, 0, 1},
    {0xEEFD3A44, "vcvtr.s32.f32", 7, -1, 8, 0, 1},
    {0xEEFA4A66, "vcvt.f32.s16 #fbits", 9, -1, 9, 3, 1},   // vcvt.f32.s16 s9, s9, #3
    {0xEEBB5A40, "vcvt.f32.u16 #fbits", 10, -1, 10, 16, 1},
    {0xEEFA5AEF, "vcvt.f32.s32 #fbits", 11, -1, 11, 1, 1},
    {0xEEBB6AC0, "vcvt.f32.u32 #fbits", 12, -1, 12, 32, 1},
    {0xEEFE6A64, "vcvt.s16.f32 #fbits", 13, -1, 13, 7, 1},
    {0xEEBF7A40, "vcvt.u16.f32 #fbits", 14, -1, 14, 16, 1},
    {0xEEFE7AC6, "vcvt.s32.f32 #fbits", 15, -1, 15, 20, 1},
    {0xEEBF8AC0, "vcvt.u32.f32 #fbits", 16, -1, 16, 32, 1},
};
// clang-format on

TEST(VfpDecode, AssemblerEncodingsDecodeToTheirInstructions) {
  for (const Decoded &c : kDecoded) {
    SCOPED_TRACE(fmt::format("0x{:08X} {}", c.insn, c.mnemonic));
    VfpOp op;
    // Fatal on purpose: the checks below read op, which means nothing after a failed decode. It
    // ends the whole test, so later rows do not run, while the EXPECT checks let the loop go on.
    ASSERT_TRUE(vfp_decode(c.insn, op));
    EXPECT_EQ(vfp_mnemonic(op), c.mnemonic);
    EXPECT_EQ(op.d, c.d);
    // The -1 marker must be filtered out here, since what the decoder leaves in an unused n is not
    // part of the expectation.
    if (c.n >= 0) {
      EXPECT_EQ(op.n, c.n);
    }
    if (c.m >= 0) {
      EXPECT_EQ(op.m, c.m);
    }
    // An immediate that really is zero would pass unchecked, so a new row about one needs a
    // different marker.
    if (c.imm != 0) {
      EXPECT_EQ(op.imm, c.imm);
    }
    EXPECT_EQ(op.cycles, c.cycles);
  }
}

// Several rows are near neighbours of the accepted 0xEE300A81 (vadd.f32 s0, s1, s2): 0xEE300A91
// sets bit 4, 0xFE300A81 sets bit 28 and 0xEF300A81 sets bit 24. Each shows that the decoder tests
// that bit rather than ignoring it.
TEST(VfpDecode, DoublePrecisionAndReservedEncodingsAreUndefined) {
  const struct {
    std::uint32_t insn;
    const char *what;
  } undefined[] = {
      {0xEE310B02, "vadd.f64 d0, d1, d2"},
      {0xEEB70AC0, "vcvt.f64.f32 d0, s0 (no double precision)"},
      {0xEEB70BC0, "vcvt.f32.f64 s0, d0"},
      {0xEEB80BC0, "vcvt.f64.s32 d0, s0"},
      {0xEEB00B00, "vmov.f64 d0, #2.0"},
      {0xEEB10BC0, "vsqrt.f64 d0, d0"},
      {0xEEB41B40, "vcmp.f64 d1, d0"},
      {0xEE800A40, "VDIV space with op = 1"},
      {0xEEB60A40, "opc2 = 0110 (a later architecture's rounding)"},
      {0xEEB90A40, "opc2 = 1001"},
      {0xEEB50A41, "vcmp with zero, Vm not zero"},
      {0xEEB00AA0, "vmov immediate with M set"},
      {0xEEBA0A68, "vcvt.f32.s16 with imm4:i = 17: fewer than no fraction bits"},
      {0xEE300A91, "bit 4 set: a register transfer, not data processing"},
      {0xEE300981, "coprocessor 9"},
      {0xFE300A81, "the unconditional space (1111 1110)"},
      {0xEF300A81, "not a coprocessor instruction"},
  };
  for (const auto &u : undefined) {
    VfpOp op;
    // Only the return value counts; op is not examined after a refusal.
    EXPECT_FALSE(vfp_decode(u.insn, op)) << fmt::format("0x{:08X} {}", u.insn, u.what);
  }
}

// Random words of the cp10/cp11 data-processing space: the engine decodes
// exactly those the reference executes.
TEST(VfpDecode, UndefinedExactlyWhereTheReferenceIs) {
  ReferenceFpu reference;
  // The seed is fixed, so a failing word comes back on the next run. VFP_LOCKSTEP_SEED has no
  // effect here; raising VFP_LOCKSTEP_CASES extends the same sequence.
  Rng rng(22);
  const std::uint32_t count = env_number("VFP_LOCKSTEP_CASES", 4000);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The low byte of the first halfword is opc1, D and Vn, all left random so that every
    // operation group can come up.
    const std::uint32_t hw1 = 0xEE00U | (rng.bits() & 0xFFU);
    // The mask leaves bit 4 clear, which keeps the word out of the register transfers, and fixes
    // bits 11 to 9 at 101. Bit 8 then chooses coprocessor 10 (single) or 11 (double).
    const std::uint32_t hw2 = (rng.bits() & 0xF1EFU) | 0x0A00U | ((rng.bits() & 1U) << 8);
    const std::uint32_t insn = (hw1 << 16) | hw2;
    VfpOp op;
    const bool ours = vfp_decode(insn, op);
    // Skip the fixed-point forms with fewer than no fraction bits
    // (UNPREDICTABLE: the engine takes them as undefined).
    const bool fixed_point = (hw1 & 0xBAU) == 0xBAU && (hw2 & 0x0140U) == 0x0040U;
    // Rebuilds imm4:i, with i as the lowest bit. The fraction count is the operand size minus this
    // value: 0xEEFA4A66 has imm4 = 6 and i = 1, so 13, and 16 - 13 = 3 fraction bits.
    const std::uint32_t imm5 = ((hw2 & 0xFU) << 1) | ((hw2 >> 5) & 1U);
    // Bit 7 selects the 32-bit size. Five bits reach at most 31, so only 16-bit forms with 17 to
    // 31 are skipped; 0xEEBA0A68 gives 17 and is one of them.
    if (fixed_point && imm5 > ((hw2 & 0x80U) ? 32U : 16U)) continue;
    reference.load(insn);
    // The register contents do not matter, since only whether the word executes is compared.
    FpRegs state;
    const bool theirs = reference.run(state);
    EXPECT_EQ(ours, theirs) << fmt::format("0x{:08X}: engine {}, reference {}", insn,
                                           ours ? "decodes" : "undefined",
                                           theirs ? "executes" : "undefined");
  }
}

// The issue cycles the engine charges are the ones the block cycle model
// charges for the same encoding.
TEST(VfpDecode, CyclesAgreeWithTheBlockModel) {
  Rng rng(4);
  for (int i = 0; i < 20000; ++i) {
    // Unlike the test above, bit 8 stays clear here, so the words are all coprocessor 10, the
    // single-precision space.
    const std::uint32_t insn =
        (0xEE00U << 16) | ((rng.bits() & 0xFFU) << 16) | (rng.bits() & 0xF0EFU) | 0x0A00U;
    VfpOp op;
    // Undefined words have no cycle count to compare, so they are passed over; agreement on which
    // words those are is tested separately above.
    if (!vfp_decode(insn, op)) continue;
    // The block model takes the instruction as two halfwords, first one first; the second cast
    // keeps just the low 16 bits.
    const auto insn_class = vboard::thumb::classify(static_cast<std::uint16_t>(insn >> 16),
                                                    static_cast<std::uint16_t>(insn));
    // The two counts come from separate code, so a change to the timing of one instruction has to
    // be made in both the decoder and the classifier.
    EXPECT_EQ(op.cycles, insn_class.cycles) << fmt::format("0x{:08X} {}", insn, vfp_mnemonic(op));
  }
}

} // namespace
} // namespace vfp_test
