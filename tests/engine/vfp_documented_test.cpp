// Cases worked out by hand from the architecture's pseudocode, one for
// each behaviour where a host's arithmetic differs from the target's. The
// engine must give exactly these; so must the reference, except where the
// row says it departs from the manual.
#include "engine/vfp_lockstep.h"

namespace vfp_test {
namespace {

// Mode bits of FPSCR: flush-to-zero, default NaN and the alternative half-precision format. A row
// combines them with OR, and the same bits must appear again in its expected FPSCR, because
// executing an instruction leaves the modes alone.
constexpr std::uint32_t kFZ = 1U << 24, kDN = 1U << 25, kAHP = 1U << 26;
// Values of the two-bit rounding field at bits 23 and 22: 2 rounds toward minus infinity and 3
// toward zero. A row without either rounds to nearest even, the field's zero value.
constexpr std::uint32_t kRM = 2U << 22, kRZ = 3U << 22;
// The cumulative exception flags: invalid operation, overflow, underflow, inexact and input
// denormal. Rows start with them clear, so each one in fpscr_after was raised by that instruction.
constexpr std::uint32_t kIOC = 0x01, kOFC = 0x04, kUFC = 0x08, kIXC = 0x10, kIDC = 0x80;

// One hand-worked case: the state before, and the exact s0 and FPSCR after. Values are raw bit
// patterns, so that NaN payloads and the sign of zero count; comparing as floats would lose both.
struct Documented {
  const char *what;
  std::uint32_t insn; // every one with d = s0, n = s1, m = s2 (or m = s1 for one operand)
  std::uint32_t fpscr;
  // For the accumulating forms s0 is the addend. For VCVTB it supplies the top half that must
  // survive: 0x12345678 becomes 0x12340000 when the converted half is zero.
  std::uint32_t s0, s1, s2;
  // Comparisons write no register, so their rows repeat the s0 input here and show their outcome
  // in fpscr_after.
  std::uint32_t result; // s0 after
  // The whole register, compared exactly: a flag raised without cause fails a row just as a
  // missing one does. The top four bits are N, Z, C and V, so 0x30000000 is C and V, the unordered
  // result.
  std::uint32_t fpscr_after;
  // True demands that the reference differ from the row, and does not merely permit it. If the
  // reference comes to agree with the manual, the row fails and the flag must be cleared.
  bool reference_departs;
};

// clang-format off
const Documented kCases[] = {
    {"VMLA: the product's signalling NaN is quietened first, then the addend's quiet NaN wins "
     "the addition", 0xEE000A81, 0, 0x7FC00001, 0x7F800002, 0x3F800000, 0x7FC00001, kIOC, false},
    {"VFMA: one NaN selection over addend, Sn, Sm: the signalling one first",
     0xEEA00A81, 0, 0x7FC00001, 0x7F800002, 0x3F800000, 0x7FC00002, kIOC, false},
    {"VFMA: a quiet NaN addend does not hide infinity times zero",
     0xEEA00A81, 0, 0x7FC00001, 0x7F800000, 0x00000000, 0x7FC00000, kIOC, false},
    {"DN: a signalling NaN gives the default NaN", 0xEE300A81, kDN, 0, 0x7F800002, 0x3F800000,
     0x7FC00000, kDN | kIOC, false},
    {"tininess before rounding: (1 - 2^-23) * 2^-126 (1 + 2^-23) rounds up to the smallest "
     "normal and still underflows", 0xEE200A81, 0, 0, 0x3F7FFFFE, 0x00800001, 0x00800000,
     kUFC | kIXC, false},
    {"FZ: the same tiny result flushes to +0 with UFC and no IXC", 0xEE200A81, kFZ, 0,
     0x3F7FFFFE, 0x00800001, 0x00000000, kFZ | kUFC, false},
    {"FZ: a denormal operand reads as zero and raises IDC", 0xEE300A81, kFZ, 0, 0x00000001,
     0x3F800000, 0x3F800000, kFZ | kIDC, false},
    {"an exact zero sum is -0 when rounding toward minus infinity", 0xEE300AC1, kRM, 0,
     0x3F800000, 0x3F800000, 0x80000000, kRM, false},
    {"overflow toward zero gives the largest normal, OFC and IXC", 0xEE200A81, kRZ, 0,
     0x7F7FFFFF, 0x40000000, 0x7F7FFFFF, kRZ | kOFC | kIXC, false},
    {"VMLA rounds the product: (1 + 2^-23)^2 - (1 + 2^-22) is +0 with IXC", 0xEE000A81, 0,
     0xBF800002, 0x3F800001, 0x3F800001, 0x00000000, kIXC, false},
    {"VFMA rounds once: the same sum is exactly 2^-46", 0xEEA00A81, 0, 0xBF800002, 0x3F800001,
     0x3F800001, 0x28800000, 0, false},
    {"VCMP: a quiet NaN is unordered (C, V) and not invalid", 0xEEB40A60, 0, 0x7FC00000,
     0x3F800000, 0, 0x7FC00000, 0x30000000, false},
    {"VCMPE: a quiet NaN is invalid too", 0xEEB40AE0, 0, 0x7FC00000, 0x3F800000, 0,
     0x7FC00000, 0x30000000 | kIOC, false},
    {"VCMP: -0 equals +0 (Z, C)", 0xEEB40A60, 0, 0x80000000, 0x00000000, 0, 0x80000000,
     0x60000000, false},
    {"VCVT.S32: 3e9 saturates to INT32_MAX with IOC and no IXC", 0xEEBD0AE0, 0, 0, 0x4F32D05E,
     0, 0x7FFFFFFF, kIOC, false},
    {"VCVT.S32: NaN gives 0 with IOC", 0xEEBD0AE0, 0, 0, 0x7FC00000, 0, 0, kIOC, false},
    {"VCVT.U32: -1.5 toward zero is -1: below the range, 0 with IOC", 0xEEBC0AE0, 0, 0,
     0xBFC00000, 0, 0, kIOC, false},
    {"VCVT.U32: -0.5 toward zero is 0, in range: IXC only", 0xEEBC0AE0, 0, 0, 0xBF000000, 0, 0,
     kIXC, false},
    {"VCVT.S32 rounds toward zero whatever FPSCR says: -2.5 is -2", 0xEEBD0AE0, kRM, 0,
     0xC0200000, 0, 0xFFFFFFFE, kRM | kIXC, false},
    {"VCVTR.S32 rounds by FPSCR: 2.5 to nearest even is 2", 0xEEBD0A60, 0, 0, 0x40200000, 0, 2,
     kIXC, false},
    {"VCVTR.S32 toward minus infinity: -2.5 is -3", 0xEEBD0A60, kRM, 0, 0xC0200000, 0,
     0xFFFFFFFD, kRM | kIXC, false},
    // FPSingleToHalf: "if fpscr_val<26> == '1' then result = Zeros(16)" for a NaN, with
    // Invalid Operation. The reference keeps the NaN's sign (0x8000).
    {"VCVTB.F16.F32 with AHP: a negative NaN becomes +0 with IOC; the top half is kept",
     0xEEB30A60, kAHP, 0x12345678, 0xFFC00000, 0, 0x12340000, kAHP | kIOC, true},
    {"VCVTB.F16.F32 with AHP: infinity becomes the largest magnitude with IOC", 0xEEB30A60, kAHP,
     0, 0xFF800000, 0, 0x0000FFFF, kAHP | kIOC, false},
    {"VCVTB.F16.F32: FZ does not flush a half-precision denormal result", 0xEEB30A60, kFZ, 0,
     0x33800000, 0, 0x00000001, kFZ, false},
};
// clang-format on

TEST(VfpDocumented, HandWorkedCasesFromThePseudocode) {
  ReferenceFpu reference;
  for (const Documented &c : kCases) {
    SCOPED_TRACE(c.what);
    VfpOp op;
    // Stops the test on failure, as vfp_execute needs a decoded op.
    ASSERT_TRUE(vboard::engine::vfp_decode(c.insn, op));
    // Only the three registers the encodings can name are set, and only s0 is checked afterwards;
    // the lockstep tests are the ones that compare all 32.
    FpRegs before;
    before.s[0] = c.s0;
    before.s[1] = c.s1;
    before.s[2] = c.s2;
    before.fpscr = c.fpscr;
    // Both sides work on copies, because execution overwrites the state in place and the reference
    // must start from the same input as the engine.
    FpRegs ours = before;
    vboard::engine::vfp_execute(op, ours);
    // The message repeats the value in hexadecimal, since gtest prints integers in decimal and
    // these are bit patterns. As an example, 0x28800000 has exponent 81, and 81 - 127 = -46, so it
    // is 2^-46.
    EXPECT_EQ(ours.s[0], c.result) << fmt::format("engine 0x{:08X}", ours.s[0]);
    EXPECT_EQ(ours.fpscr, c.fpscr_after) << fmt::format("engine FPSCR 0x{:08X}", ours.fpscr);

    FpRegs theirs = before;
    // The instruction has to be loaded before run, and again for each row, since one reference
    // object serves the whole table.
    reference.load(c.insn);
    ASSERT_TRUE(reference.run(theirs));
    // Both parts must match to count as agreement, so a departure in either the value or the flags
    // alone is enough for a row marked as departing.
    const bool agrees = theirs.s[0] == c.result && theirs.fpscr == c.fpscr_after;
    EXPECT_EQ(agrees, !c.reference_departs)
        << fmt::format("reference 0x{:08X} FPSCR 0x{:08X}", theirs.s[0], theirs.fpscr);
  }
}

} // namespace
} // namespace vfp_test
