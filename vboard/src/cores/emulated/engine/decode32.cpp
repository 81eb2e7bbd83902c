// The 32-bit Thumb-2 instructions (the coprocessor space is decode_fp.cpp's).
#include "decoder.h"

#include <bit>

namespace vboard::engine {

namespace {

// This file's own copy of the helper, with the same limit of fields under 32 bits: bits(0xF8D1, 6,
// 5) is 2, the word size of a load.
unsigned bits(std::uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((1U << (hi - lo + 1)) - 1U); }

// v must have no bits above the width. With width 25, 0x1FFFFFC becomes 0x0FFFFFC - 0x1000000 =
// 0xFFFFFFFC, that is -4.
std::uint32_t sign_extend(std::uint32_t v, unsigned width) {
  const std::uint32_t m = 1U << (width - 1);
  return (v ^ m) - m;
}

// ThumbExpandImm_C: the value and its carry-out (2: C unchanged).
std::uint32_t expand_imm(std::uint32_t imm12, std::uint32_t &carry) {
  carry = 2;
  const std::uint32_t b = imm12 & 0xFFU;
  // With the top two bits clear the byte is repeated in a pattern and C stays as it was: 0x1AB
  // gives 0x00AB00AB.
  if ((imm12 >> 10) == 0) {
    switch (bits(imm12, 9, 8)) {
    case 0: return b;
    case 1: return b << 16 | b;
    case 2: return b << 24 | b << 8;
    default: return b << 24 | b << 16 | b << 8 | b;
    }
  }
  // Seven bits under an implied leading 1 are rotated right. The amount is at least 8 here, so the
  // carry is simply bit 31 of the result: 0x47F rotates 0xFF by 8 into 0xFF000000, with carry 1.
  const std::uint32_t v = std::rotr(0x80U | (imm12 & 0x7FU), static_cast<int>(bits(imm12, 11, 7)));
  carry = v >> 31;
  return v;
}

// Indexed by the four-bit opcode. The mov entries are fillers for opcodes that kDpValid rejects; a
// real MOV comes out of ORR in dp_op.
constexpr AluOp kDpOps[16] = {AluOp::and_, AluOp::bic, AluOp::orr, AluOp::orn, AluOp::eor, AluOp::mov,
                              AluOp::mov,  AluOp::mov, AluOp::add, AluOp::mov, AluOp::adc, AluOp::sbc,
                              AluOp::mov,  AluOp::sub, AluOp::rsb, AluOp::mov};
constexpr bool kDpValid[16] = {true,  true, true, true, true, false, false, false,
                               true,  false, true, true, false, true, true, false};

// Data processing with a modified immediate (shifted = false) or a
// shifted register: the ALU op after the Rn = 15 and Rd = 15 aliases.
bool dp_op(unsigned opc, bool s, unsigned rn, unsigned rd, AluOp &o, bool &uses_rn) {
  if (!kDpValid[opc]) return false;
  o = kDpOps[opc];
  uses_rn = true;
  // With Rd = 15 and S set, these four keep only their flags and become the compare and test ops.
  // Without S the op stays as it is.
  if (rd == 15 && s) {
    if (o == AluOp::and_) o = AluOp::tst;
    else if (o == AluOp::eor) o = AluOp::teq;
    else if (o == AluOp::add) o = AluOp::cmn;
    else if (o == AluOp::sub) o = AluOp::cmp;
  }
  // ORR and ORN without a first operand are MOV and MVN. Clearing uses_rn makes the callers pass
  // register 0 in place of 15.
  if (rn == 15) {
    if (o == AluOp::orr) o = AluOp::mov, uses_rn = false;
    else if (o == AluOp::orn) o = AluOp::mvn, uses_rn = false;
  }
  return true;
}

void load_store_multiple(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned opc = bits(hw1, 8, 7), rn = bits(hw1, 3, 0);
  const bool load = hw1 & 0x10U, wback = hw1 & 0x20U;
  if (opc == 0 || opc == 3) return set_undefined(op); // SRS/RFE: not on this profile
  // Bit 13 (SP) is dropped from either list, and bit 15 (PC) from a store's, before the list is
  // counted for the cycles.
  const std::uint32_t list = hw2 & (load ? 0xDFFFU : 0x5FFFU);
  op.fn = load ? h_ldm : h_stm;
  // opc 2 is the descending form, marked with the same 1 that the 16-bit PUSH uses. 0xE92D 0x4FF0
  // pushes r4-r11 and LR: nine registers, 10 cycles.
  set_regs(op, 0, rn, 0, opc == 2);
  op.imm = list;
  op.imm2 = wback;
  op.cycles = static_cast<std::uint8_t>(1 + std::popcount(list));
  if (load && (list & 0x8000U)) op.flags |= kLoadWritePc;
}

void dual_exclusive_table(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned rn = bits(hw1, 3, 0), rt = bits(hw2, 15, 12), rt2 = bits(hw2, 11, 8);
  const bool p = hw1 & 0x100U, u = hw1 & 0x80U, w = hw1 & 0x20U, load = hw1 & 0x10U;
  // P and W both clear would be an LDRD or STRD without index or write-back, so that space holds
  // the exclusives and the table branches.
  if (!p && !w) {
    if (!u) { // LDREX / STREX Rd, Rt, [Rn, #imm8*4]
      op.cycles = 2;
      if (load) {
        op.fn = h_ldrex;
        set_regs(op, rt, rn, 0, 4);
      } else {
        op.fn = h_strex;
        // STREX needs three registers: the status result goes in the Rd place and the value to
        // store in the Rm place. The word form has its status register in bits 11:8, the byte and
        // halfword forms in bits 3:0. The last field is the size in bytes.
        set_regs(op, rt2, rn, rt, 4);
      }
      op.imm = (hw2 & 0xFFU) << 2;
      return;
    }
    const unsigned k = bits(hw2, 7, 4);
    // k tells byte entries (0) from halfword entries (1) and is passed on to the handler for that.
    if (load && (k == 0 || k == 1)) { // TBB / TBH
      op.fn = h_tbb;
      set_regs(op, 0, rn, bits(hw2, 3, 0), k);
      op.cycles = 2;
      return;
    }
    if (k == 4 || k == 5) { // LDREXB/H, STREXB/H
      op.cycles = 2;
      const unsigned size = k == 4 ? 1 : 2;
      if (load) {
        op.fn = h_ldrex;
        set_regs(op, rt, rn, 0, size);
      } else {
        op.fn = h_strex;
        set_regs(op, bits(hw2, 3, 0), rn, rt, size);
      }
      return;
    }
    return set_undefined(op);
  }
  // LDRD / STRD
  const std::uint32_t off = (hw2 & 0xFFU) << 2;
  // A negative offset is kept as its two's complement, so adding it to the base wraps to the right
  // address: 8 becomes 0xFFFFFFF8.
  const std::uint32_t imm = u ? off : 0U - off;
  Addr mode = Addr::off;
  // The literal form is tested first, so P and W have no effect on a load with Rn = 15.
  if (rn == 15 && load) {
    mode = Addr::lit;
  } else if (!p) {
    mode = Addr::post;
  } else if (w) {
    mode = Addr::pre;
  }
  op.fn = dual_handler(load, mode);
  // A combination without a handler comes back as null and must not stay in op.fn.
  if (op.fn == nullptr) return set_undefined(op);
  set_regs(op, rt, rn, 0, rt2);
  op.imm = mode == Addr::lit ? ((pc + 4) & ~3U) + imm : imm;
  op.cycles = 3;
}

void dp_shifted_register(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned opc = bits(hw1, 8, 5), rn = bits(hw1, 3, 0);
  const bool s = hw1 & 0x10U;
  const unsigned rd = bits(hw2, 11, 8), rm = bits(hw2, 3, 0);
  // The shift count is split over two fields. 0xEA4F 0x0081 has imm3 0 and imm2 2, so the count is
  // 2; with opcode 2 and Rn = 15 it is MOV r0, r1, LSL #2.
  const unsigned imm5 = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
  unsigned t = 0, n = 0;
  decode_imm_shift(bits(hw2, 5, 4), imm5, t, n);
  if (opc == 6) { // PKHBT / PKHTB
    if (s) return set_undefined(op);
    const bool tb = hw2 & 0x20U;
    op.fn = h_pkh;
    set_regs(op, rd, rn, rm, tb);
    // PKHTB shifts right arithmetically, where a count of 0 encodes 32. For PKHBT, a left shift, 0
    // is just 0.
    op.imm = tb && imm5 == 0 ? 32 : imm5;
    return;
  }
  AluOp o{};
  bool uses_rn = true;
  if (!dp_op(opc, s, rn, rd, o, uses_rn)) return set_undefined(op);
  // Only LSL #0 means no shift at all, and it takes the plain register form. The test uses the
  // decoded count, so a right shift encoded as 0 is not mistaken for it.
  const Operand2 form = (t == kLsl && n == 0) ? Operand2::reg : Operand2::reg_shift_imm;
  // 32-bit forms have an S bit of their own, so the flag rule is 1 or 0 and not the IT-dependent
  // 2.
  set_alu(op, o, form, s ? 1 : 0, rd, uses_rn ? rn : 0, rm, t, n);
}

void dp_modified_immediate(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned opc = bits(hw1, 8, 5), rn = bits(hw1, 3, 0);
  const bool s = hw1 & 0x10U;
  const unsigned rd = bits(hw2, 11, 8);
  // The i bit of hw1 lands at bit 11, imm3 at 10:8 and imm8 below them; expand_imm takes the
  // number in this form.
  const std::uint32_t imm12 = (hw1 & 0x400U) << 1 | bits(hw2, 14, 12) << 8 | (hw2 & 0xFFU);
  AluOp o{};
  bool uses_rn = true;
  if (!dp_op(opc, s, rn, rd, o, uses_rn)) return set_undefined(op);
  std::uint32_t carry = 2;
  const std::uint32_t imm = expand_imm(imm12, carry);
  // The carry goes along because the logical ops take C from the expansion of the immediate, not
  // from the result.
  set_alu(op, o, Operand2::imm, s ? 1 : 0, rd, uses_rn ? rn : 0, 0, 0, imm, carry);
}

void dp_plain_immediate(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned opc = bits(hw1, 8, 4), rn = bits(hw1, 3, 0), rd = bits(hw2, 11, 8);
  // The same twelve bits as in dp_modified_immediate, but used here as a plain number from 0 to
  // 4095.
  const std::uint32_t imm12 = (hw1 & 0x400U) << 1 | bits(hw2, 14, 12) << 8 | (hw2 & 0xFFU);
  const unsigned imm5 = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
  const unsigned low5 = hw2 & 0x1FU;
  switch (opc) {
  case 0x00: // ADDW (Rn = 15: ADR)
    if (rn == 15)
      set_alu(op, AluOp::mov, Operand2::imm, 0, rd, 0, 0, 0, ((pc + 4) & ~3U) + imm12);
    else
      set_alu(op, AluOp::add, Operand2::imm, 0, rd, rn, 0, 0, imm12);
    return;
  case 0x0A: // SUBW (Rn = 15: ADR, subtracting)
    if (rn == 15)
      set_alu(op, AluOp::mov, Operand2::imm, 0, rd, 0, 0, 0, ((pc + 4) & ~3U) - imm12);
    else
      set_alu(op, AluOp::sub, Operand2::imm, 0, rd, rn, 0, 0, imm12);
    return;
  case 0x04: // MOVW
    // The Rn field holds the top four bits of the value: 0xF241 0x2034 gives 0x234 | 1 << 12 =
    // 0x1234.
    set_alu(op, AluOp::mov, Operand2::imm, 0, rd, 0, 0, 0, imm12 | rn << 12);
    return;
  case 0x0C: // MOVT
    op.fn = h_movt;
    set_regs(op, rd);
    op.imm = imm12 | rn << 12;
    return;
  case 0x10: // SSAT
  case 0x12: // SSAT LSL / SSAT16
  case 0x18: // USAT
  case 0x1A: { // USAT ASR / USAT16
    const bool sh = hw1 & 0x20U, u = hw1 & 0x80U;
    // An arithmetic shift by 0 has no use here, so that encoding holds the two-halfword forms.
    if (sh && imm5 == 0) { // SSAT16 / USAT16
      op.fn = u ? h_usat16 : h_ssat16;
      set_regs(op, rd, rn);
      op.imm2 = u ? (hw2 & 0xFU) : (hw2 & 0xFU) + 1;
      return;
    }
    op.fn = u ? h_usat : h_ssat;
    set_regs(op, rd, rn, 0, sh ? kAsr : kLsl);
    op.imm = imm5;
    // The signed forms encode the width minus one and the unsigned ones the width itself: SSAT to
    // 16 bits holds 15, USAT to 8 bits holds 8.
    op.imm2 = u ? low5 : low5 + 1;
    return;
  }
  case 0x14: // SBFX
  case 0x1C: // UBFX
    op.fn = opc == 0x14 ? h_sbfx : h_ubfx;
    set_regs(op, rd, rn);
    op.imm = imm5;
    op.imm2 = low5; // width - 1
    // The field must end at or below bit 31: a start of 28 with a width of 8 gives 28 + 7 = 35 and
    // is refused.
    if (imm5 + low5 > 31) set_undefined(op); // UNPREDICTABLE: taken as undefined
    return;
  case 0x16: // BFI, BFC (Rn = 15)
    op.fn = h_bfi;
    set_regs(op, rd, rn);
    op.imm = imm5;
    op.imm2 = low5; // msb
    // imm2 is the top bit of the field and not its width, so bits 4 to 7 are imm 4 and imm2 7. A
    // top bit below the start leaves no field.
    if (low5 < imm5) set_undefined(op); // UNPREDICTABLE: taken as undefined
    return;
  default: set_undefined(op); return;
  }
}

void branches_and_control(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned op1 = bits(hw2, 14, 12);
  const std::uint32_t s = (hw1 >> 10) & 1U, j1 = (hw2 >> 13) & 1U, j2 = (hw2 >> 11) & 1U;
  if (op1 & 1U) { // B.W (T4) and BL
    // J1 and J2 hold offset bits 23 and 22 inverted and XORed with the sign; this undoes it. In
    // 0xF7FF 0xFFFE S, J1 and J2 are 1, so both bits are 1 and the offset is -4: a BL to itself.
    const std::uint32_t i1 = ~(j1 ^ s) & 1U, i2 = ~(j2 ^ s) & 1U;
    const std::uint32_t off =
        sign_extend(s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFU) << 12 | (hw2 & 0x7FFU) << 1, 25);
    if (!(op1 & 4U)) {
      op.fn = h_b;
    } else {
      op.fn = h_bl;
    }
    op.imm = pc + 4 + off;
    return;
  }
  if (op1 & 4U) return set_undefined(op); // BLX immediate: no ARM state here
  const unsigned o = bits(hw1, 10, 4);
  // Conditions 14 and 15 would set bits 9:7 of hw1, which marks the control space instead, so cond
  // is 0 to 13 below.
  if ((o & 0x38U) != 0x38U) { // B<cond>.W (T3); bit 13 of hw2 is J1
    // Here the J bits are used as they are, and J2 stands above J1. The 21-bit offset reaches
    // about 1 MB either way.
    const std::uint32_t off =
        sign_extend(s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3FU) << 12 | (hw2 & 0x7FFU) << 1, 21);
    op.fn = h_bcond;
    op.d = static_cast<std::uint8_t>(bits(hw1, 9, 6));
    op.imm = pc + 4 + off;
    return;
  }
  if (op1 == 2) return set_undefined(op); // UDF.W (o = 0x7F) and the rest of the space
  // op1 == 0 (and the 0b111xxxx space)
  if (o == 0x38 || o == 0x39) { // MSR
    op.fn = h_msr;
    set_regs(op, 0, bits(hw1, 3, 0));
    // imm is the number of the special register; imm2 is the mask that says which groups of APSR
    // bits a write to the flags changes.
    op.imm = hw2 & 0xFFU;
    op.imm2 = bits(hw2, 11, 10);
    return;
  }
  if (o == 0x3A) { // hints
    if (bits(hw2, 10, 8) != 0) return set_undefined(op);
    static constexpr Hint hints[5] = {Hint::none, Hint::yield, Hint::wfe, Hint::wfi, Hint::sev};
    const unsigned k = hw2 & 0xFFU;
    if (k == 0 || k > 4) {
      op.fn = h_nop; // NOP.W, DBG and the reserved hints
    } else {
      op.fn = h_hint;
      op.d = static_cast<std::uint8_t>(hints[k]);
    }
    return;
  }
  if (o == 0x3B) { // CLREX, DSB, DMB, ISB
    // The field is 2 for CLREX, 4 for DSB, 5 for DMB and 6 for ISB.
    const unsigned k = bits(hw2, 7, 4);
    if (k == 2)
      op.fn = h_clrex;
    else if (k >= 4 && k <= 6)
      op.fn = h_nop; // barriers: memory is in order and there is no prefetch to flush
    else
      set_undefined(op);
    return;
  }
  if (o == 0x3E || o == 0x3F) { // MRS
    op.fn = h_mrs;
    set_regs(op, bits(hw2, 11, 8));
    op.imm = hw2 & 0xFFU;
    return;
  }
  set_undefined(op);
}

void load_store_single(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned size = bits(hw1, 6, 5);
  const bool load = hw1 & 0x10U, sign = hw1 & 0x100U;
  const unsigned rn = bits(hw1, 3, 0), rt = bits(hw2, 15, 12);
  // Size 3 is not allocated, and a store has no signed form, as it only writes the low bits.
  if (size == 3 || (!load && sign)) return set_undefined(op);
  static constexpr Width unsigned_w[3] = {Width::u8, Width::u16, Width::u32};
  // A word fills the register, so there is no signed word load; the third entry is a filler,
  // refused on the next line.
  static constexpr Width signed_w[3] = {Width::s8, Width::s16, Width::u32};
  if (sign && size == 2) return set_undefined(op);
  const Width w = sign ? signed_w[size] : unsigned_w[size];
  // Byte and halfword loads into PC are the preload hints.
  if (load && rt == 15 && size < 2) {
    op.fn = h_nop;
    return;
  }
  Addr mode = Addr::off;
  std::uint32_t imm = 0;
  unsigned rm = 0, sh = 0;
  // This must come before the imm12 test: with Rn = 15, bit 7 of hw1 is the sign of the offset and
  // no longer selects the form.
  if (rn == 15) {
    if (!load) return set_undefined(op);
    const std::uint32_t off = hw2 & 0xFFFU;
    mode = Addr::lit;
    imm = ((pc + 4) & ~3U) + ((hw1 & 0x80U) ? off : 0U - off);
  } else if (hw1 & 0x80U) { // imm12
    imm = hw2 & 0xFFFU;
  } else if (hw2 & 0x800U) { // imm8 with P U W
    // P applies the offset before the access, U adds it and W writes the base back. Low bits 0xD04
    // are P and W with an offset of 4 to subtract: [Rn, #-4]!. Without P the base is written back
    // afterwards, so P and W both clear means nothing here.
    const bool p = hw2 & 0x400U, u = hw2 & 0x200U, wb = hw2 & 0x100U;
    const std::uint32_t off = hw2 & 0xFFU;
    imm = u ? off : 0U - off;
    if (!p && !wb) return set_undefined(op);
    mode = !p ? Addr::post : (wb ? Addr::pre : Addr::off); // P U W = 1 1 0 is the unprivileged form
  } else if (bits(hw2, 11, 6) == 0) {
    mode = Addr::reg;
    rm = hw2 & 0xFU;
    sh = bits(hw2, 5, 4);
  } else {
    return set_undefined(op);
  }
  op.fn = load_store_handler(w, load, mode);
  set_regs(op, rt, rn, rm, sh);
  op.imm = imm;
  if (load && rt == 15) op.flags |= kLoadWritePc;
}

void dp_register(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned rn = bits(hw1, 3, 0), rd = bits(hw2, 11, 8), rm = bits(hw2, 3, 0);
  const unsigned op1 = bits(hw1, 7, 4), op2 = bits(hw2, 7, 4);
  if ((hw2 & 0xF000U) != 0xF000U) return set_undefined(op);
  if (op1 < 8 && op2 == 0) { // LSL LSR ASR ROR (register)
    // Bit 0 of op1 is S and the bits above it are the shift type, so 3 is LSRS. Rn is the value to
    // shift and Rm the count.
    set_alu(op, AluOp::mov, Operand2::reg_shift_reg, (op1 & 1U) ? 1 : 0, rd, 0, rn, op1 >> 1, rm);
    return;
  }
  if (op1 < 6 && (op2 & 8U)) { // extends, with an add when Rn != 15
    static constexpr Extend kinds[6] = {Extend::sxth, Extend::uxth, Extend::sxtb16,
                                        Extend::uxtb16, Extend::sxtb, Extend::uxtb};
    op.fn = h_extend;
    set_regs(op, rd, rn, rm, static_cast<unsigned>(kinds[op1]));
    // The operand is first rotated by whole bytes: field values 0 to 3 give 0, 8, 16 or 24 bits.
    op.imm = bits(hw2, 5, 4) << 3;
    return;
  }
  if (op1 >= 8 && op2 < 8) { // parallel add/subtract
    static constexpr int kinds[8] = {static_cast<int>(Parallel::add8), static_cast<int>(Parallel::add16),
                                     static_cast<int>(Parallel::asx), -1,
                                     static_cast<int>(Parallel::sub8), static_cast<int>(Parallel::sub16),
                                     static_cast<int>(Parallel::sax), -1};
    static constexpr int prefixes[8] = {static_cast<int>(Prefix::s), static_cast<int>(Prefix::q),
                                        static_cast<int>(Prefix::sh), -1,
                                        static_cast<int>(Prefix::u), static_cast<int>(Prefix::uq),
                                        static_cast<int>(Prefix::uh), -1};
    // op1 picks the operation and op2 the prefix, with -1 for gaps in either table; the tables
    // hold int so that they can carry it. op1 9 with op2 0 is add16 with prefix s, SADD16.
    const int k = kinds[op1 & 7U], p = prefixes[op2];
    if (k < 0 || p < 0) return set_undefined(op);
    op.fn = h_parallel;
    set_regs(op, rd, rn, rm, static_cast<unsigned>(k));
    op.imm = static_cast<std::uint32_t>(p);
    return;
  }
  if (op1 >= 8 && op1 < 12 && (op2 & 0xCU) == 8U) { // miscellaneous
    const unsigned o2 = op2 & 3U;
    switch (op1 & 3U) {
    case 0: // QADD QDADD QSUB QDSUB
      static constexpr QAdd q[4] = {QAdd::qadd, QAdd::qdadd, QAdd::qsub, QAdd::qdsub};
      op.fn = h_qadd;
      set_regs(op, rd, rn, rm, static_cast<unsigned>(q[o2]));
      return;
    case 1: { // REV REV16 RBIT REVSH
      static constexpr BitOp b[4] = {BitOp::rev, BitOp::rev16, BitOp::rbit, BitOp::revsh};
      op.fn = h_bitop;
      set_regs(op, rd, 0, rm, static_cast<unsigned>(b[o2]));
      return;
    }
    case 2:
      // SEL has a single encoding here. Breaking out of the switch leads to the set_undefined at
      // the end, as it does for CLZ below.
      if (o2 != 0) break;
      op.fn = h_sel;
      set_regs(op, rd, rn, rm);
      return;
    default:
      if (o2 != 0) break;
      op.fn = h_bitop;
      set_regs(op, rd, 0, rm, static_cast<unsigned>(BitOp::clz));
      return;
    }
  }
  set_undefined(op);
}

void multiply(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned op1 = bits(hw1, 6, 4), rn = bits(hw1, 3, 0);
  const unsigned ra = bits(hw2, 15, 12), rd = bits(hw2, 11, 8), op2 = bits(hw2, 5, 4), rm = bits(hw2, 3, 0);
  if (bits(hw2, 7, 6) != 0) return set_undefined(op);
  // Set once for the whole group, as its forms share the register places. An Ra of 15 is passed on
  // too.
  set_regs(op, rd, rn, rm, ra);
  switch (op1) {
  // Ra = 15 means nothing to accumulate, which makes MLA a MUL. MLS has no such form, so there it
  // is undefined.
  case 0:
    if (op2 == 0)
      op.fn = ra == 15 ? h_mul : h_mla;
    else if (op2 == 1 && ra != 15)
      op.fn = h_mls;
    else
      set_undefined(op);
    return;
  // op2 has N above M, and the two are swapped so that N is bit 0: op2 2, N alone, becomes 1.
  case 1: op.fn = h_smlaxy; op.imm = (op2 >> 1) | (op2 & 1U) << 1; return; // N, M
  // The subtracting forms share their handler with the adding ones: bit 1 of imm, set in cases 4
  // and 6, means subtract, and bit 0 is the variant bit from op2.
  case 2: if (op2 > 1) break; op.fn = h_smlad; op.imm = op2; return;
  case 3: if (op2 > 1) break; op.fn = h_smlawy; op.imm = op2; return;
  case 4: if (op2 > 1) break; op.fn = h_smlad; op.imm = op2 | 2U; return;
  case 5: if (op2 > 1) break; op.fn = h_smmla; op.imm = op2; return;
  case 6: if (op2 > 1 || ra == 15) break; op.fn = h_smmla; op.imm = op2 | 2U; return;
  default: if (op2 != 0) break; op.fn = h_usad8; return;
  }
  set_undefined(op);
}

void long_multiply_divide(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned op1 = bits(hw1, 6, 4), rn = bits(hw1, 3, 0);
  const unsigned lo = bits(hw2, 15, 12), hi = bits(hw2, 11, 8), op2 = bits(hw2, 7, 4), rm = bits(hw2, 3, 0);
  // A 64-bit result has its low half in the Rd place and its high half in the last one.
  set_regs(op, lo, rn, rm, hi);
  const auto longmul = [&](LongMul k) {
    op.fn = h_long;
    op.imm2 = static_cast<std::uint32_t>(k);
  };
  switch (op1) {
  case 0: if (op2 != 0) break; longmul(LongMul::smull); return;
  case 1:
  case 3:
    if (op2 != 0xF) break;
    op.fn = h_div;
    // A division has one result, in the field that is the high half elsewhere, so the registers
    // are set again. The last field is 1 for the signed form.
    set_regs(op, hi, rn, rm, op1 == 1);
    return;
  case 2: if (op2 != 0) break; longmul(LongMul::umull); return;
  case 4:
    if (op2 == 0) {
      longmul(LongMul::smlal);
      return;
    }
    if ((op2 & 0xCU) == 8U) {
      op.fn = h_smlalxy;
      // N and M are swapped as for SMLAxy in multiply.
      op.imm = ((op2 >> 1) & 1U) | (op2 & 1U) << 1; // N, M
      return;
    }
    if ((op2 & 0xEU) == 0xCU) {
      op.fn = h_smlald;
      op.imm = op2 & 1U;
      return;
    }
    break;
  case 5:
    if ((op2 & 0xEU) != 0xCU) break;
    op.fn = h_smlald;
    // Bit 1 again means subtract, which makes this SMLSLD; bit 0 is the exchange bit.
    op.imm = (op2 & 1U) | 2U;
    return;
  case 6:
    if (op2 == 0) {
      longmul(LongMul::umlal);
      return;
    }
    if (op2 == 6) {
      longmul(LongMul::umaal);
      return;
    }
    break;
  default: break;
  }
  // A matched form has returned by now; each break above ends here.
  set_undefined(op);
}

} // namespace

// Sorts by two fields of hw1 and leaves the rest to the helpers, which either fill in op or mark
// it undefined. For 0xF8D1 op1 is 3 and op2 is 0x0D; 0x0D & 0x67 is 5, so it goes to
// load_store_single.
void decode32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  op.len = 4;
  const unsigned op1 = bits(hw1, 12, 11), op2 = bits(hw1, 10, 4);
  // The mask leaves out bit 12, so this takes halfwords from both op1 1 and op1 3. It has to come
  // first, as the tests below would make them undefined.
  if ((hw1 & 0xEC00U) == 0xEC00U) return decode_coprocessor(pc, hw1, hw2, op);
  if (op1 == 1) {
    if ((op2 & 0x64U) == 0x00U) return load_store_multiple(hw1, hw2, op);
    if ((op2 & 0x64U) == 0x04U) return dual_exclusive_table(pc, hw1, hw2, op);
    if ((op2 & 0x60U) == 0x20U) return dp_shifted_register(hw1, hw2, op);
    return set_undefined(op);
  }
  if (op1 == 2) {
    // Bit 15 of hw2 marks branches and control; only when it is clear does bit 9 of hw1 tell a
    // plain immediate from a modified one.
    if (hw2 & 0x8000U) return branches_and_control(pc, hw1, hw2, op);
    if (hw1 & 0x200U) return dp_plain_immediate(pc, hw1, hw2, op);
    return dp_modified_immediate(hw1, hw2, op);
  }
  // op1 == 3
  if ((op2 & 0x71U) == 0x00U || (op2 & 0x67U) == 0x01U || (op2 & 0x67U) == 0x03U ||
      (op2 & 0x67U) == 0x05U)
    return load_store_single(pc, hw1, hw2, op);
  if ((op2 & 0x70U) == 0x20U) return dp_register(hw1, hw2, op);
  // Multiplies and the long multiplies with division differ only in bit 3 of op2, bit 7 of hw1.
  if ((op2 & 0x78U) == 0x30U) return multiply(hw1, hw2, op);
  if ((op2 & 0x78U) == 0x38U) return long_multiply_divide(hw1, hw2, op);
  set_undefined(op);
}

} // namespace vboard::engine
