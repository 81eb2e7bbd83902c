// Data processing: the sixteen ALU operations over an immediate, a register,
// a register shifted by an immediate or a register shifted by a register,
// with or without flags. One template instance a combination, chosen at
// decode time, so the handler does no run-time selection.
#include "executor.h"

#include <array>

namespace vboard::engine {

namespace {

// Executes one data-processing instruction: forms the second operand, combines it with Rn, writes
// the result unless the operation is a pure test, then updates the flags if asked. The local carry
// starts as the current C, so an operand form that yields no carry of its own keeps it. by_s,
// by_form and kTable lay the instances out by operation, operand form and flag mode, and
// alu_handler indexes that table.
template <AluOp OP, Operand2 F, int S> Status alu(Machine &m, const Op &op) {
  CpuState &s = m.st;
  std::uint32_t carry = s.c;
  std::uint32_t y = 0;
  if constexpr (F == Operand2::imm) {
    y = op.imm;
    // An imm2 of 0 or 1 is the carry out of the immediate; a larger value leaves C as it was.
    if (op.imm2 < 2) carry = op.imm2;
  } else if constexpr (F == Operand2::reg) {
    y = s.r[op.c];
  } else if constexpr (F == Operand2::reg_shift_imm) {
    y = shift_c(s.r[op.c], op.d, op.imm, carry);
  } else {
    // op.imm is a register number in this form, and only that register's low byte counts: 0x104
    // shifts by 4.
    y = shift_c(s.r[op.c], op.d, s.r[op.imm] & 0xFFU, carry);
  }
  const std::uint32_t x = s.r[op.b];
  std::uint32_t r = 0, v = s.v;
  constexpr bool arith = OP == AluOp::add || OP == AluOp::adc || OP == AluOp::sub ||
                         OP == AluOp::sbc || OP == AluOp::rsb || OP == AluOp::cmp ||
                         OP == AluOp::cmn;
  switch (OP) {
  case AluOp::and_:
  case AluOp::tst: r = x & y; break;
  case AluOp::eor:
  case AluOp::teq: r = x ^ y; break;
  case AluOp::orr: r = x | y; break;
  case AluOp::orn: r = x | ~y; break;
  case AluOp::bic: r = x & ~y; break;
  case AluOp::mov: r = y; break;
  case AluOp::mvn: r = ~y; break;
  case AluOp::add:
  case AluOp::cmn: r = add_with_carry(x, y, 0, carry, v); break;
  // Adds s.c, not the local carry, which the operand's shift may have replaced.
  case AluOp::adc: r = add_with_carry(x, y, s.c, carry, v); break;
  case AluOp::sub:
  // x - y is x + ~y + 1, so a carry out means no borrow: 5 - 3 sets C, 3 - 5 clears it.
  case AluOp::cmp: r = add_with_carry(x, ~y, 1, carry, v); break;
  case AluOp::sbc: r = add_with_carry(x, ~y, s.c, carry, v); break;
  case AluOp::rsb: r = add_with_carry(~x, y, 1, carry, v); break;
  }
  constexpr bool test = OP == AluOp::tst || OP == AluOp::teq || OP == AluOp::cmp ||
                        OP == AluOp::cmn;
  if constexpr (!test) s.r[op.a] = r;
  bool set = S == 1;
  // Mode 2 sets flags only outside an IT block.
  if constexpr (S == 2) set = !m.in_it();
  if (set) {
    m.set_nz(r);
    s.c = carry;
    if constexpr (arith) s.v = v;
  }
  return kNext;
}

template <AluOp OP, Operand2 F> constexpr std::array<Handler, 3> by_s() {
  return {&alu<OP, F, 0>, &alu<OP, F, 1>, &alu<OP, F, 2>};
}

template <AluOp OP> constexpr std::array<std::array<Handler, 3>, 4> by_form() {
  return {by_s<OP, Operand2::imm>(), by_s<OP, Operand2::reg>(),
          by_s<OP, Operand2::reg_shift_imm>(), by_s<OP, Operand2::reg_shift_reg>()};
}

// Indexed by enum value, so the order must match AluOp here and Operand2 in by_form.
constexpr std::array<std::array<std::array<Handler, 3>, 4>, 16> kTable = {
    by_form<AluOp::and_>(), by_form<AluOp::eor>(), by_form<AluOp::orr>(), by_form<AluOp::orn>(),
    by_form<AluOp::bic>(),  by_form<AluOp::mov>(), by_form<AluOp::mvn>(), by_form<AluOp::add>(),
    by_form<AluOp::adc>(),  by_form<AluOp::sub>(), by_form<AluOp::sbc>(), by_form<AluOp::rsb>(),
    by_form<AluOp::tst>(),  by_form<AluOp::teq>(), by_form<AluOp::cmp>(), by_form<AluOp::cmn>(),
};

} // namespace

Handler alu_handler(AluOp op, Operand2 form, int s) {
  return kTable[static_cast<unsigned>(op)][static_cast<unsigned>(form)][static_cast<unsigned>(s)];
}

} // namespace vboard::engine
