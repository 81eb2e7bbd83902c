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

namespace vboard::engine {

// s0..s31 as raw bit patterns (d0..d15 are pairs of them), and FPSCR.
struct FpRegs {
  std::array<std::uint32_t, 32> s{};
  std::uint32_t fpscr = 0;
};

// A decoded data-processing instruction: what the executor keeps in its
// decoded-instruction cache. Its fields are this module's own business.
struct VfpOp {
  std::uint16_t kind = 0;
  std::uint8_t d = 0, n = 0, m = 0;
  std::uint8_t flags = 0;
  std::uint8_t cycles = 1; // Cortex-M4 issue cycles of the instruction
  std::uint8_t pad = 0;
  std::uint32_t imm = 0;
};

// `insn` is the 32-bit Thumb encoding, first halfword in the top 16 bits.
// False when it is not a data-processing instruction this FPU has (a
// double-precision operation, a reserved encoding): UNDEFINED.
bool vfp_decode(std::uint32_t insn, VfpOp &op);

// Runs `op` on `fp`: results, FPSCR's cumulative flags, and for VCMP/VCMPE
// FPSCR's N, Z, C, V (VMRS APSR_nzcv, FPSCR then copies them to the core).
void vfp_execute(const VfpOp &op, FpRegs &fp);

} // namespace vboard::engine
