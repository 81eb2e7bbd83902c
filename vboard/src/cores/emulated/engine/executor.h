// The executor's handlers, one family a file (exec_*.cpp). The decoder
// picks a handler and fills the Op's fields as each handler's comment says.
#pragma once

#include "machine.h"

namespace vboard::engine {

// exec_alu.cpp: a = Rd, b = Rn, c = Rm, d = shift type, imm = immediate or
// shift amount (or the shift register for reg_shift_reg), imm2 = the
// immediate's carry-out (0, 1, or 2 to keep C). s: 0 no flags, 1 flags,
// 2 flags outside an IT block (the 16-bit encodings).
enum class AluOp : std::uint8_t {
  and_,
  eor,
  orr,
  orn,
  bic,
  mov,
  mvn,
  add,
  adc,
  sub,
  sbc,
  rsb,
  tst,
  teq,
  cmp,
  cmn
};
enum class Operand2 : std::uint8_t { imm, reg, reg_shift_imm, reg_shift_reg };
Handler alu_handler(AluOp op, Operand2 form, int s);

// exec_bits.cpp
enum class Extend : std::uint8_t { sxtb, sxth, uxtb, uxth, sxtb16, uxtb16 };
enum class BitOp : std::uint8_t { clz, rbit, rev, rev16, revsh };
Status h_movt(Machine &m, const Op &op);
Status h_ubfx(Machine &m, const Op &op);
Status h_sbfx(Machine &m, const Op &op);
Status h_bfi(Machine &m, const Op &op);
Status h_extend(Machine &m, const Op &op);
Status h_bitop(Machine &m, const Op &op);
Status h_ssat(Machine &m, const Op &op);
Status h_usat(Machine &m, const Op &op);
Status h_ssat16(Machine &m, const Op &op);
Status h_usat16(Machine &m, const Op &op);
Status h_pkh(Machine &m, const Op &op);
Status h_sel(Machine &m, const Op &op);

// exec_mul.cpp
enum class LongMul : std::uint8_t { smull, umull, smlal, umlal, umaal };
Status h_mul(Machine &m, const Op &op);
Status h_mla(Machine &m, const Op &op);
Status h_mls(Machine &m, const Op &op);
Status h_long(Machine &m, const Op &op);
Status h_div(Machine &m, const Op &op);
Status h_smlaxy(Machine &m, const Op &op);
Status h_smlawy(Machine &m, const Op &op);
Status h_smlad(Machine &m, const Op &op);
Status h_smmla(Machine &m, const Op &op);
Status h_smlalxy(Machine &m, const Op &op);
Status h_smlald(Machine &m, const Op &op);
Status h_usad8(Machine &m, const Op &op);

// exec_dsp.cpp
enum class Parallel : std::uint8_t { add8, add16, asx, sax, sub8, sub16 };
enum class Prefix : std::uint8_t { s, q, sh, u, uq, uh };
enum class QAdd : std::uint8_t { qadd, qsub, qdadd, qdsub };
Status h_parallel(Machine &m, const Op &op);
Status h_qadd(Machine &m, const Op &op);

// exec_mem.cpp: a = Rt, b = Rn, c = Rm, d = shift of Rm (reg) or Rt2
// (dual), imm = offset, two's complement (or the literal's address).
enum class Width : std::uint8_t { u8, s8, u16, s16, u32 };
enum class Addr : std::uint8_t { off, pre, post, reg, lit };
Handler load_store_handler(Width w, bool load, Addr mode);
Handler dual_handler(bool load, Addr mode);
Status h_ldrex(Machine &m, const Op &op);
Status h_strex(Machine &m, const Op &op);
Status h_clrex(Machine &m, const Op &op);
Status h_tbb(Machine &m, const Op &op);
Status h_ldm(Machine &m, const Op &op);
Status h_stm(Machine &m, const Op &op);

// exec_branch.cpp
Status h_b(Machine &m, const Op &op);
Status h_bcond(Machine &m, const Op &op);
Status h_bl(Machine &m, const Op &op);
Status h_bx(Machine &m, const Op &op);
Status h_blx(Machine &m, const Op &op);
Status h_cbz(Machine &m, const Op &op);
Status h_it(Machine &m, const Op &op);
Status h_pc_write(Machine &m, const Op &op);

// exec_system.cpp
Status h_nop(Machine &m, const Op &op);
Status h_hint(Machine &m, const Op &op);
Status h_svc(Machine &m, const Op &op);
Status h_bkpt(Machine &m, const Op &op);
Status h_undefined(Machine &m, const Op &op);
Status h_mrs(Machine &m, const Op &op);
Status h_msr(Machine &m, const Op &op);
Status h_cps(Machine &m, const Op &op);

// exec_fp.cpp
Status h_vldr(Machine &m, const Op &op);
Status h_vstr(Machine &m, const Op &op);
Status h_vldm(Machine &m, const Op &op);
Status h_vstm(Machine &m, const Op &op);
Status h_vmov_rs(Machine &m, const Op &op);
Status h_vmov_rrs(Machine &m, const Op &op);
Status h_vmrs(Machine &m, const Op &op);
Status h_vmsr(Machine &m, const Op &op);
Status h_vfp(Machine &m, const Op &op);

} // namespace vboard::engine
