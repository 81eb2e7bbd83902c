// The single-precision FPU's data-processing instructions (FPv4-SP-D16):
// the coprocessor 10/11 data-processing space (VADD, VSUB, VMUL, VNMUL,
// VDIV, VSQRT, VABS, VNEG, VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA,
// VFNMS, VMOV immediate and register, VCMP/VCMPE, every VCVT form), with
// the target's NaNs, flags, flush-to-zero and rounding rather than the
// host's. Loads, stores and moves between core and FP registers (VLDR,
// VSTR, VLDM, VSTM, VPUSH, VPOP, VMOV core<->FP, VMRS, VMSR) belong to the
// engine's executor, which owns the core registers and memory.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vboard::engine {

// s0..s31 as raw bit patterns (d0..d15 are pairs of them), and FPSCR.
struct FpRegs {
  std::array<std::uint32_t, 32> s{};
  std::uint32_t fpscr = 0;
};

// What a decoded data-processing instruction does.
enum class VfpKind : std::uint16_t {
  // Sd = f(Sn, Sm), the multiply-accumulates with Sd as the addend too
  vmla,
  vmls,
  vnmla,
  vnmls,
  vmul,
  vnmul,
  vadd,
  vsub,
  vdiv,
  // Sd + Sn * Sm fused: rounded once
  vfma,
  vfms,
  vfnma,
  vfnms,
  vmov_imm, // Sd = imm
  // Sd = f(Sm)
  vmov,
  vabs,
  vneg,
  vsqrt,
  vcvt_f32_f16,   // Sd = Sm's low or high half (kVfpTop) to single
  vcvt_f16_f32,   // Sd's low or high half = Sm to half, the other half kept
  vcmp,           // FPSCR.NZCV from Sd and Sm, or +0.0 with kVfpWithZero; VCMPE: kVfpSignalQuiet
  vcvt_f32_int,   // Sd = Sm as an integer (kVfpSigned) to float, rounded by FPSCR
  vcvt_int_f32,   // Sd = Sm to an integer (kVfpSigned), toward zero with kVfpRoundZero, else
                  // rounded by FPSCR (VCVTR)
  vcvt_f32_fixed, // Sd = Sd as fixed point (imm: fraction bits; kVfp32Bit, kVfpSigned) to float
  vcvt_fixed_f32, // Sd = Sd to fixed point, toward zero
};

// VfpOp::flags
inline constexpr std::uint8_t kVfpTop = 1U << 0;         // VCVTT: the high half
inline constexpr std::uint8_t kVfpWithZero = 1U << 1;    // VCMP Sd, #0.0
inline constexpr std::uint8_t kVfpSignalQuiet = 1U << 2; // VCMPE
inline constexpr std::uint8_t kVfpSigned = 1U << 3;
inline constexpr std::uint8_t kVfpRoundZero = 1U << 4;
inline constexpr std::uint8_t kVfp32Bit = 1U << 5; // fixed point: 32-bit, else 16-bit

// A decoded data-processing instruction: what the executor keeps in its
// decoded-instruction cache. d, n, m are S register numbers.
struct VfpOp {
  VfpKind kind = VfpKind::vmov;
  std::uint8_t d = 0, n = 0, m = 0;
  std::uint8_t flags = 0;
  std::uint8_t cycles = 1; // Cortex-M4 issue cycles of the instruction
  std::uint8_t pad = 0;
  std::uint32_t imm = 0;
};
static_assert(sizeof(VfpOp) == 12, "the executor's decoded-instruction cache keeps it small");

// `insn` is the 32-bit Thumb encoding, first halfword in the top 16 bits.
// False when it is not a data-processing instruction this FPU has (a
// double-precision operation, a reserved encoding): UNDEFINED.
bool vfp_decode(std::uint32_t insn, VfpOp &op);

// The instruction's mnemonic with its type suffixes ("vcvtr.s32.f32"), for
// messages and traces.
std::string_view vfp_mnemonic(const VfpOp &op);

// Runs `op` on `fp`: results, FPSCR's cumulative flags, and for VCMP/VCMPE
// FPSCR's N, Z, C, V (VMRS APSR_nzcv, FPSCR then copies them to the core).
void vfp_execute(const VfpOp &op, FpRegs &fp);

} // namespace vboard::engine
