// The 16-bit Thumb instructions.
#include "decoder.h"

#include <bit>

namespace vboard::engine {

namespace {

// Bits hi to lo of v, moved down to bit 0: bits(0x1A88, 8, 6) is 0x6A & 7 = 2. The field must be
// narrower than 32 bits, as the shift of 1U would be undefined.
unsigned bits(std::uint32_t v, unsigned hi, unsigned lo) {
  return (v >> lo) & ((1U << (hi - lo + 1)) - 1U);
}

// Flipping the sign bit and subtracting it borrows through the upper bits when it was set: 0xFE at
// width 8 gives 0x7E - 0x80 = 0xFFFFFFFE, that is -2. Bits above the width must be zero on entry.
std::uint32_t sign_extend(std::uint32_t v, unsigned width) {
  const std::uint32_t m = 1U << (width - 1);
  return (v ^ m) - m;
}

void load_store(Op &op, Width w, bool load, Addr mode, unsigned rt, unsigned rn, std::uint32_t imm,
                unsigned rm = 0) {
  // With Addr::lit the caller passes a finished address in imm, otherwise an offset. The 0 in the
  // last register field is the index shift, which only the 32-bit register form uses.
  op.fn = load_store_handler(w, load, mode);
  set_regs(op, rt, rn, rm, 0);
  op.imm = imm;
}

// The number after the operand form in set_alu is the flag rule: 0 leaves the flags, 1 writes
// them, and 2 is for the 16-bit forms, which set flags only outside an IT block.
void shift_add_sub_mov_cmp(std::uint16_t hw, Op &op) {
  const unsigned opc = bits(hw, 13, 11);
  const unsigned rd = bits(hw, 2, 0), rm = bits(hw, 5, 3);
  if ((hw >> 13) == 0) {
    if (opc < 3) { // LSL, LSR, ASR #imm5
      unsigned t = 0, n = 0;
      // The raw count cannot be used as it stands: for LSR and ASR a count of 0 encodes a shift by
      // 32.
      decode_imm_shift(opc, bits(hw, 10, 6), t, n);
      set_alu(op, AluOp::mov, Operand2::reg_shift_imm, 2, rd, 0, rm, t, n);
      return;
    }
    // In this form bits 5:3 are the first operand and bits 8:6 the second: 0x1A88 has Rd 0, Rn 1,
    // Rm 2 and bit 9 set, so it is SUBS r0, r1, r2.
    const unsigned rn = rm;
    const AluOp o = (hw & 0x0200U) ? AluOp::sub : AluOp::add;
    if (hw & 0x0400U) // ADD/SUB #imm3
      set_alu(op, o, Operand2::imm, 2, rd, rn, 0, 0, bits(hw, 8, 6));
    else
      set_alu(op, o, Operand2::reg, 2, rd, rn, bits(hw, 8, 6));
    return;
  }
  const unsigned rdn = bits(hw, 10, 8);
  const std::uint32_t imm = hw & 0xFFU;
  switch (bits(hw, 12, 11)) {
  case 0:
    set_alu(op, AluOp::mov, Operand2::imm, 2, rdn, 0, 0, 0, imm);
    break;
  case 1:
    // A compare writes flags inside an IT block too, hence 1 where its neighbours pass 2. It has
    // no destination, and the 0 only fills the place.
    set_alu(op, AluOp::cmp, Operand2::imm, 1, 0, rdn, 0, 0, imm);
    break;
  case 2:
    set_alu(op, AluOp::add, Operand2::imm, 2, rdn, rdn, 0, 0, imm);
    break;
  default:
    set_alu(op, AluOp::sub, Operand2::imm, 2, rdn, rdn, 0, 0, imm);
    break;
  }
}

void data_processing(std::uint16_t hw, Op &op) {
  const unsigned rdn = bits(hw, 2, 0), rm = bits(hw, 5, 3);
  switch (bits(hw, 9, 6)) {
  case 0x0:
    set_alu(op, AluOp::and_, Operand2::reg, 2, rdn, rdn, rm);
    break;
  case 0x1:
    set_alu(op, AluOp::eor, Operand2::reg, 2, rdn, rdn, rm);
    break;
  case 0x2:
    // A shift by register is a MOV of a shifted operand: Rdn goes in the place of the register to
    // shift and Rm in that of the count.
    set_alu(op, AluOp::mov, Operand2::reg_shift_reg, 2, rdn, 0, rdn, kLsl, rm);
    break;
  case 0x3:
    set_alu(op, AluOp::mov, Operand2::reg_shift_reg, 2, rdn, 0, rdn, kLsr, rm);
    break;
  case 0x4:
    set_alu(op, AluOp::mov, Operand2::reg_shift_reg, 2, rdn, 0, rdn, kAsr, rm);
    break;
  case 0x5:
    set_alu(op, AluOp::adc, Operand2::reg, 2, rdn, rdn, rm);
    break;
  case 0x6:
    set_alu(op, AluOp::sbc, Operand2::reg, 2, rdn, rdn, rm);
    break;
  case 0x7:
    set_alu(op, AluOp::mov, Operand2::reg_shift_reg, 2, rdn, 0, rdn, kRor, rm);
    break;
  case 0x8:
    set_alu(op, AluOp::tst, Operand2::reg, 1, 0, rdn, rm);
    break;
  case 0x9:
    // RSB subtracts the register from the immediate, so an immediate of 0 negates. Bits 5:3, rm
    // here, are the Rn of this instruction.
    set_alu(op, AluOp::rsb, Operand2::imm, 2, rdn, rm, 0, 0, 0);
    break; // RSBS Rd, Rn, #0
  case 0xA:
    set_alu(op, AluOp::cmp, Operand2::reg, 1, 0, rdn, rm);
    break;
  case 0xB:
    set_alu(op, AluOp::cmn, Operand2::reg, 1, 0, rdn, rm);
    break;
  case 0xC:
    set_alu(op, AluOp::orr, Operand2::reg, 2, rdn, rdn, rm);
    break;
  case 0xD: // MULS Rdm, Rn, Rdm
    op.fn = h_mul;
    set_regs(op, rdn, rm, rdn);
    // MUL does not go through set_alu, so its flag rule, 2 as above, travels in op.imm.
    op.imm = 2;
    break;
  case 0xE:
    set_alu(op, AluOp::bic, Operand2::reg, 2, rdn, rdn, rm);
    break;
  default:
    set_alu(op, AluOp::mvn, Operand2::reg, 2, rdn, 0, rm);
    break;
  }
}

void special_data_and_bx(std::uint16_t hw, Op &op) {
  const unsigned rm = bits(hw, 6, 3);
  // Bit 7 is the top bit of the register number, which is how r8-r15 are reached: 0x4685 gives 5 |
  // 8 = 13 with Rm 0, MOV SP, r0.
  const unsigned rdn = bits(hw, 2, 0) | (hw & 0x80U) >> 4;
  switch (bits(hw, 9, 8)) {
  case 0:
    set_alu(op, AluOp::add, Operand2::reg, 0, rdn, rdn, rm);
    break;
  case 1:
    set_alu(op, AluOp::cmp, Operand2::reg, 1, 0, rdn, rm);
    break;
  case 2:
    set_alu(op, AluOp::mov, Operand2::reg, 0, rdn, 0, rm);
    break;
  default:
    op.fn = (hw & 0x80U) ? h_blx : h_bx;
    set_regs(op, 0, 0, rm);
    break;
  }
}

void misc(std::uint32_t pc, std::uint16_t hw, Op &op) {
  const unsigned rd = bits(hw, 2, 0), rm = bits(hw, 5, 3);
  if ((hw & 0xFF00U) == 0xB000U) { // ADD/SUB SP, SP, #imm7*4
    const std::uint32_t imm = (hw & 0x7FU) << 2;
    set_alu(op, (hw & 0x80U) ? AluOp::sub : AluOp::add, Operand2::imm, 0, 13, 13, 0, 0, imm);
  } else if ((hw & 0xF500U) == 0xB100U) { // CBZ / CBNZ
    op.fn = h_cbz;
    set_regs(op, 0, rd, 0, (hw >> 11) & 1U);
    // The offset only goes forward, from 0 to 126 bytes. Bit 9 becomes bit 5 of the field before
    // doubling: 0xB908 at 0x100 is CBNZ r0 to 0x100 + 4 + 2 = 0x106.
    op.imm = pc + 4 + ((bits(hw, 7, 3) | (hw & 0x200U) >> 4) << 1);
  } else if ((hw & 0xFF00U) == 0xB200U) { // SXTH SXTB UXTH UXTB
    static constexpr Extend kinds[4] = {Extend::sxth, Extend::sxtb, Extend::uxth, Extend::uxtb};
    op.fn = h_extend;
    // Rn = 15 means no addend to the handler shared with the 32-bit extends.
    set_regs(op, rd, 15, rm, static_cast<unsigned>(kinds[bits(hw, 7, 6)]));
  } else if ((hw & 0xFE00U) == 0xB400U) { // PUSH
    op.fn = h_stm;
    set_regs(op, 0, 13, 0, 1);
    // Bit 8 stands for LR and moves to bit 14 of the list: 0xB510 gives 0x4010, r4 and LR, at 3
    // cycles. The 1 in the last register field selects descending storage, and imm2 writes SP
    // back.
    op.imm = (hw & 0xFFU) | (hw & 0x100U) << 6;
    op.imm2 = 1;
    op.cycles = static_cast<std::uint8_t>(1 + std::popcount(op.imm));
  } else if ((hw & 0xFFE8U) == 0xB660U) { // CPS
    op.fn = h_cps;
    // Bit 1 selects PRIMASK and bit 0 FAULTMASK; op.d is 1 to set them (CPSID) and 0 to clear them
    // (CPSIE).
    op.imm = hw & 3U;
    op.d = (hw >> 4) & 1U;
  } else if ((hw & 0xFF00U) == 0xBA00U) { // REV REV16 - REVSH
    const unsigned k = bits(hw, 7, 6);
    // Value 2 is not allocated, so the third entry of the table below is only a filler.
    if (k == 2) return set_undefined(op);
    static constexpr BitOp kinds[4] = {BitOp::rev, BitOp::rev16, BitOp::rev, BitOp::revsh};
    op.fn = h_bitop;
    set_regs(op, rd, 0, rm, static_cast<unsigned>(kinds[k]));
  } else if ((hw & 0xFE00U) == 0xBC00U) { // POP
    op.fn = h_ldm;
    set_regs(op, 0, 13, 0, 0);
    // Here bit 8 stands for PC and moves to bit 15: 0xBD10 gives 0x8010, r4 and PC. Such a POP
    // branches, so it also gets kLoadWritePc.
    op.imm = (hw & 0xFFU) | (hw & 0x100U) << 7;
    op.imm2 = 1;
    op.cycles = static_cast<std::uint8_t>(1 + std::popcount(op.imm));
    if (hw & 0x100U) op.flags |= kLoadWritePc;
  } else if ((hw & 0xFF00U) == 0xBE00U) { // BKPT
    op.fn = h_bkpt;
    op.imm = hw & 0xFFU;
  } else if ((hw & 0xFF00U) == 0xBF00U) { // IT and hints
    // A nonzero low nibble is an IT mask. The whole byte is kept, condition above mask, which is
    // the layout of CpuState::itstate.
    if (hw & 0xFU) {
      op.fn = h_it;
      op.imm = hw & 0xFFU;
      return;
    }
    static constexpr Hint hints[5] = {Hint::none, Hint::yield, Hint::wfe, Hint::wfi, Hint::sev};
    const unsigned k = bits(hw, 7, 4);
    if (k == 0 || k > 4) {
      op.fn = h_nop; // NOP, and the reserved hints execute as NOP
    } else {
      op.fn = h_hint;
      op.d = static_cast<std::uint8_t>(hints[k]);
    }
  } else {
    set_undefined(op);
  }
}

} // namespace

// The tests match separate ranges of the top bits, so their order carries no meaning. Halfwords
// from 0xE800 up match none and end as undefined. The helpers set only the fields they need, so op
// must arrive freshly cleared, as decode does.
void decode16(std::uint32_t pc, std::uint16_t hw, Op &op) {
  op.len = 2;
  const unsigned top = hw >> 11;
  const unsigned rt = bits(hw, 2, 0), rn = bits(hw, 5, 3);
  if (top < 0x8) return shift_add_sub_mov_cmp(hw, op);
  if ((hw >> 10) == 0x10) return data_processing(hw, op);
  if ((hw >> 10) == 0x11) return special_data_and_bx(hw, op);
  if (top == 0x9) { // LDR literal
    // PC reads as the instruction's address plus 4, rounded down to a word: at 0x102 with an imm8
    // of 1 the address is 0x104 + 4 = 0x108. It is fixed here, so the decoded op holds only for
    // this pc.
    load_store(op, Width::u32, true, Addr::lit, bits(hw, 10, 8), 15,
               ((pc + 4) & ~3U) + ((hw & 0xFFU) << 2));
    return;
  }
  if ((hw >> 12) == 0x5) { // register offset
    static constexpr Width w[8] = {Width::u32, Width::u16, Width::u8, Width::s8,
                                   Width::u32, Width::u16, Width::u8, Width::s16};
    // Values 0 to 2 are the stores and 3 to 7 the loads; LDRSB sits at 3, ahead of LDR.
    const unsigned o = bits(hw, 11, 9);
    load_store(op, w[o], o >= 3, Addr::reg, rt, rn, 0, bits(hw, 8, 6));
    return;
  }
  if ((hw >> 13) == 0x3) { // STR/LDR/STRB/LDRB #imm5
    const bool byte = hw & 0x1000U;
    // The offset counts in units of the access size: 0x6848 has an imm5 of 1 and is LDR r0, [r1,
    // #4].
    const std::uint32_t imm = bits(hw, 10, 6) << (byte ? 0 : 2);
    load_store(op, byte ? Width::u8 : Width::u32, hw & 0x800U, Addr::off, rt, rn, imm);
    return;
  }
  if ((hw >> 12) == 0x8) { // STRH/LDRH #imm5
    load_store(op, Width::u16, hw & 0x800U, Addr::off, rt, rn, bits(hw, 10, 6) << 1);
    return;
  }
  if ((hw >> 12) == 0x9) { // SP-relative
    load_store(op, Width::u32, hw & 0x800U, Addr::off, bits(hw, 10, 8), 13, (hw & 0xFFU) << 2);
    return;
  }
  if ((hw >> 12) == 0xA) { // ADR, ADD Rd, SP, #imm
    const unsigned rd = bits(hw, 10, 8);
    const std::uint32_t imm = (hw & 0xFFU) << 2;
    if (hw & 0x800U)
      set_alu(op, AluOp::add, Operand2::imm, 0, rd, 13, 0, 0, imm);
    else
      set_alu(op, AluOp::mov, Operand2::imm, 0, rd, 0, 0, 0, ((pc + 4) & ~3U) + imm);
    return;
  }
  if ((hw >> 12) == 0xB) return misc(pc, hw, op);
  if ((hw >> 12) == 0xC) { // STM / LDM
    const unsigned n = bits(hw, 10, 8);
    const std::uint32_t list = hw & 0xFFU;
    op.fn = (hw & 0x800U) ? h_ldm : h_stm;
    set_regs(op, 0, n, 0, 0);
    op.imm = list;
    // STM writes the base back in every case. LDM does so only if the base is not in the list,
    // since the loaded value must stand: for LDM r0, {r0, r1} this is 0.
    op.imm2 = (hw & 0x800U) ? !((list >> n) & 1U) : 1U;
    op.cycles = static_cast<std::uint8_t>(1 + std::popcount(list));
    return;
  }
  if ((hw >> 12) == 0xD) {
    // Conditions 14 and 15 are reused for UDF and SVC, so h_bcond gets 0 to 13 from here.
    const unsigned cond = bits(hw, 11, 8);
    if (cond == 0xE) return set_undefined(op); // UDF
    if (cond == 0xF) {
      op.fn = h_svc;
      op.imm = hw & 0xFFU;
      return;
    }
    op.fn = h_bcond;
    op.d = static_cast<std::uint8_t>(cond);
    // The offset is a signed count of halfwords from pc + 4: 0xFE is -2, so -4 bytes, a branch to
    // itself. Unsigned wrap-around does the subtraction.
    op.imm = pc + 4 + (sign_extend(hw & 0xFFU, 8) << 1);
    return;
  }
  if (top == 0x1C) {
    op.fn = h_b;
    op.imm = pc + 4 + (sign_extend(hw & 0x7FFU, 11) << 1);
    return;
  }
  set_undefined(op);
}

// hw2 is used only when hw1 opens a 32-bit instruction; otherwise its value does not matter.
void decode(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  // The decoders fill in only what an instruction needs and count on the defaults for the rest, so
  // nothing of an earlier op may remain.
  op = Op{};
  if (is_wide(hw1))
    decode32(pc, hw1, hw2, op);
  else
    decode16(pc, hw1, op);
  // An op that writes r15 keeps its own handler in inner and is run through h_pc_write. This has
  // to follow the decoders, as they set both fn and the flags.
  if (op.flags & kWritesPc) {
    op.inner = op.fn;
    op.fn = h_pc_write;
  }
}

} // namespace vboard::engine
