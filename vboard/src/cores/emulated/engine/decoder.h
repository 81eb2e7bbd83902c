// Thumb decoding into Ops: the 16-bit table (decode16.cpp), the 32-bit
// table (decode32.cpp) and the coprocessor space (decode_fp.cpp). An
// encoding this core does not have gets h_undefined (UNDEFINSTR).
#pragma once

#include "executor.h"

namespace vboard::engine {

constexpr bool is_wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// `pc` is the instruction's address; hw2 is ignored for a 16-bit one.
void decode(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op);

void decode16(std::uint32_t pc, std::uint16_t hw, Op &op);
void decode32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op);
void decode_coprocessor(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op);

// Shared by the tables.
inline void set_alu(Op &op, AluOp o, Operand2 f, int s, unsigned rd, unsigned rn, unsigned rm = 0,
                    unsigned type = 0, std::uint32_t imm = 0, std::uint32_t imm2 = 2) {
  op.fn = alu_handler(o, f, s);
  op.a = static_cast<std::uint8_t>(rd);
  op.b = static_cast<std::uint8_t>(rn);
  op.c = static_cast<std::uint8_t>(rm);
  op.d = static_cast<std::uint8_t>(type);
  op.imm = imm;
  op.imm2 = imm2;
  const bool test = o == AluOp::tst || o == AluOp::teq || o == AluOp::cmp || o == AluOp::cmn;
  if (rd == 15 && !test) op.flags |= kAluWritePc;
}

inline void set_regs(Op &op, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  op.a = static_cast<std::uint8_t>(a);
  op.b = static_cast<std::uint8_t>(b);
  op.c = static_cast<std::uint8_t>(c);
  op.d = static_cast<std::uint8_t>(d);
}

inline void set_undefined(Op &op) { op.fn = h_undefined; }

// DecodeImmShift: LSR/ASR #0 mean #32, ROR #0 is RRX.
inline void decode_imm_shift(unsigned type, unsigned imm5, unsigned &t, unsigned &n) {
  t = type;
  n = imm5;
  if ((type == kLsr || type == kAsr) && imm5 == 0) n = 32;
  if (type == kRor && imm5 == 0) {
    t = kRrx;
    n = 1;
  }
}

} // namespace vboard::engine
