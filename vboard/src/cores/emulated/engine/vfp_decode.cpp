// Decoding the coprocessor 10/11 data-processing space (Thumb-2 encoding
// T1/T2: 1110 1110 opc1:4 opc2:4 | Vd:4 101 sz N op M 0 Vm:4), and the
// mnemonics of what it decodes to.
#include "vfp.h"

namespace vboard::engine {

namespace {

// VFPExpandImm for single precision: sign, NOT(b6):b6 x5:b5:b4, b3..b0 and
// nineteen zeros.
std::uint32_t expand_imm(std::uint32_t imm8) {
  const std::uint32_t b6 = (imm8 >> 6) & 1U;
  const std::uint32_t exp = ((b6 ^ 1U) << 7) | (b6 ? 0x7CU : 0U) | ((imm8 >> 4) & 3U);
  return ((imm8 >> 7) << 31) | (exp << 23) | ((imm8 & 0xFU) << 19);
}

// Cortex-M4 issue cycles; the same figures as the block cycle model's
// (vboard/src/emulated/thumb.cpp).
std::uint8_t cycles_of(VfpKind kind) {
  switch (kind) {
  case VfpKind::vdiv:
  case VfpKind::vsqrt:
    return 14;
  case VfpKind::vmla:
  case VfpKind::vmls:
  case VfpKind::vnmla:
  case VfpKind::vnmls:
  case VfpKind::vfma:
  case VfpKind::vfms:
  case VfpKind::vfnma:
  case VfpKind::vfnms:
    return 3;
  default:
    return 1;
  }
}

// opc1 = 1x11: the two-register, immediate, compare and convert forms.
bool decode_other(std::uint32_t hw1, std::uint32_t hw2, VfpOp &op) {
  const std::uint32_t opc2 = hw1 & 0xFU;
  const bool t = (hw2 >> 7) & 1U; // opc3<1>: T, E, op or sx depending on opc2
  const std::uint32_t vm_m = hw2 & 0x2FU;
  if (!((hw2 >> 6) & 1U)) {
    // VMOV immediate; bits 7 and 5 should be zero.
    if (hw2 & 0xA0U) return false;
    op.kind = VfpKind::vmov_imm;
    op.imm = expand_imm((opc2 << 4) | (hw2 & 0xFU));
    return true;
  }
  switch (opc2) {
  case 0x0:
    op.kind = t ? VfpKind::vabs : VfpKind::vmov;
    return true;
  case 0x1:
    op.kind = t ? VfpKind::vsqrt : VfpKind::vneg;
    return true;
  case 0x2:
  case 0x3:
    op.kind = opc2 == 0x2 ? VfpKind::vcvt_f32_f16 : VfpKind::vcvt_f16_f32;
    op.flags = t ? kVfpTop : 0;
    return true;
  case 0x4:
  case 0x5:
    if (opc2 == 0x5 && vm_m != 0) return false; // the zero form's Vm and M should be zero
    op.kind = VfpKind::vcmp;
    op.flags =
        static_cast<std::uint8_t>((opc2 == 0x5 ? kVfpWithZero : 0) | (t ? kVfpSignalQuiet : 0));
    return true;
  case 0x8:
    op.kind = VfpKind::vcvt_f32_int;
    op.flags = t ? kVfpSigned : 0;
    return true;
  case 0xC:
  case 0xD:
    op.kind = VfpKind::vcvt_int_f32;
    op.flags = static_cast<std::uint8_t>((opc2 == 0xD ? kVfpSigned : 0) | (t ? kVfpRoundZero : 0));
    return true;
  case 0xA:
  case 0xB:
  case 0xE:
  case 0xF: {
    // Fixed point: opc2<2> is the direction, opc2<0> U, sx the size; the
    // fraction bits are size - imm4:i, with imm4:i in the Vm:M position.
    const unsigned size = t ? 32U : 16U;
    const unsigned imm5 = op.m;
    if (imm5 > size) return false; // fewer than no fraction bits: UNPREDICTABLE
    op.kind = (opc2 & 0x4U) ? VfpKind::vcvt_fixed_f32 : VfpKind::vcvt_f32_fixed;
    op.flags = static_cast<std::uint8_t>(((opc2 & 1U) ? 0 : kVfpSigned) | (t ? kVfp32Bit : 0));
    op.imm = size - imm5;
    op.n = 0;
    op.m = op.d; // converted in place
    return true;
  }
  default:
    return false; // 0110, 0111 (single <-> double), 1001
  }
}

} // namespace

bool vfp_decode(std::uint32_t insn, VfpOp &op) {
  const std::uint32_t hw1 = insn >> 16;
  const std::uint32_t hw2 = insn & 0xFFFFU;
  if ((hw1 & 0xFF00U) != 0xEE00U) return false;
  if ((hw2 & 0x0E10U) != 0x0A00U) return false; // not cp10/cp11, or a register transfer
  if (hw2 & 0x0100U) return false;              // sz: double precision, not on this FPU
  VfpOp out;
  out.d = static_cast<std::uint8_t>(((hw2 >> 11) & 0x1EU) | ((hw1 >> 6) & 1U));
  out.n = static_cast<std::uint8_t>(((hw1 & 0xFU) << 1) | ((hw2 >> 7) & 1U));
  out.m = static_cast<std::uint8_t>(((hw2 & 0xFU) << 1) | ((hw2 >> 5) & 1U));
  const bool op6 = (hw2 >> 6) & 1U;
  switch (((hw1 >> 4) & 0x8U) | ((hw1 >> 4) & 0x3U)) { // opc1 without D
  case 0x0:
    out.kind = op6 ? VfpKind::vmls : VfpKind::vmla;
    break;
  case 0x1:
    out.kind = op6 ? VfpKind::vnmla : VfpKind::vnmls;
    break;
  case 0x2:
    out.kind = op6 ? VfpKind::vnmul : VfpKind::vmul;
    break;
  case 0x3:
    out.kind = op6 ? VfpKind::vsub : VfpKind::vadd;
    break;
  case 0x8:
    if (op6) return false;
    out.kind = VfpKind::vdiv;
    break;
  case 0x9:
    out.kind = op6 ? VfpKind::vfnma : VfpKind::vfnms;
    break;
  case 0xA:
    out.kind = op6 ? VfpKind::vfms : VfpKind::vfma;
    break;
  case 0xB:
    if (!decode_other(hw1, hw2, out)) return false;
    break;
  default:
    return false;
  }
  out.cycles = cycles_of(out.kind);
  op = out;
  return true;
}

std::string_view vfp_mnemonic(const VfpOp &op) {
  const bool s = op.flags & kVfpSigned;
  const bool top = op.flags & kVfpTop;
  const bool wide = op.flags & kVfp32Bit;
  switch (op.kind) {
  case VfpKind::vmla:
    return "vmla.f32";
  case VfpKind::vmls:
    return "vmls.f32";
  case VfpKind::vnmla:
    return "vnmla.f32";
  case VfpKind::vnmls:
    return "vnmls.f32";
  case VfpKind::vmul:
    return "vmul.f32";
  case VfpKind::vnmul:
    return "vnmul.f32";
  case VfpKind::vadd:
    return "vadd.f32";
  case VfpKind::vsub:
    return "vsub.f32";
  case VfpKind::vdiv:
    return "vdiv.f32";
  case VfpKind::vfma:
    return "vfma.f32";
  case VfpKind::vfms:
    return "vfms.f32";
  case VfpKind::vfnma:
    return "vfnma.f32";
  case VfpKind::vfnms:
    return "vfnms.f32";
  case VfpKind::vmov_imm:
    return "vmov.f32 #imm";
  case VfpKind::vmov:
    return "vmov.f32";
  case VfpKind::vabs:
    return "vabs.f32";
  case VfpKind::vneg:
    return "vneg.f32";
  case VfpKind::vsqrt:
    return "vsqrt.f32";
  case VfpKind::vcvt_f32_f16:
    return top ? "vcvtt.f32.f16" : "vcvtb.f32.f16";
  case VfpKind::vcvt_f16_f32:
    return top ? "vcvtt.f16.f32" : "vcvtb.f16.f32";
  case VfpKind::vcmp:
    if (op.flags & kVfpWithZero)
      return (op.flags & kVfpSignalQuiet) ? "vcmpe.f32 #0" : "vcmp.f32 #0";
    return (op.flags & kVfpSignalQuiet) ? "vcmpe.f32" : "vcmp.f32";
  case VfpKind::vcvt_f32_int:
    return s ? "vcvt.f32.s32" : "vcvt.f32.u32";
  case VfpKind::vcvt_int_f32:
    if (op.flags & kVfpRoundZero) return s ? "vcvt.s32.f32" : "vcvt.u32.f32";
    return s ? "vcvtr.s32.f32" : "vcvtr.u32.f32";
  case VfpKind::vcvt_f32_fixed:
    if (wide) return s ? "vcvt.f32.s32 #fbits" : "vcvt.f32.u32 #fbits";
    return s ? "vcvt.f32.s16 #fbits" : "vcvt.f32.u16 #fbits";
  case VfpKind::vcvt_fixed_f32:
    if (wide) return s ? "vcvt.s32.f32 #fbits" : "vcvt.u32.f32 #fbits";
    return s ? "vcvt.s16.f32 #fbits" : "vcvt.u16.f32 #fbits";
  }
  return "?";
}

} // namespace vboard::engine
