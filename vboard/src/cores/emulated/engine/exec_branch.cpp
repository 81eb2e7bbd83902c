// Branches and the IT instruction. Targets of immediate branches are worked
// out at decode time (the decode is kept by address).
#include "executor.h"

namespace vboard::engine {

// B, and B<cond> (d = condition; 14 is always).
Status h_b(Machine &m, const Op &op) {
  m.branch(op.imm);
  return kBranched;
}
// Not taken, nothing about the flow changed: kNext, which spares the run
// loop's fast path its look at the flow.
Status h_bcond(Machine &m, const Op &op) {
  if (!m.condition(op.d)) return kNext;
  m.branch(op.imm);
  return kBranched;
}
Status h_bl(Machine &m, const Op &op) {
  m.st.r[14] = (m.pc + 4) | 1U;
  m.branch(op.imm);
  return kBranched;
}
// BX Rm (c = Rm).
Status h_bx(Machine &m, const Op &op) { return m.bx(m.st.r[op.c]); }
Status h_blx(Machine &m, const Op &op) {
  const std::uint32_t target = m.st.r[op.c];
  m.st.r[14] = (m.pc + 2) | 1U;
  return m.bx(target);
}
// CBZ / CBNZ: b = Rn, d = 1 for CBNZ.
Status h_cbz(Machine &m, const Op &op) {
  if ((m.st.r[op.b] != 0) != (op.d != 0)) return kNext;
  m.branch(op.imm);
  return kBranched;
}
// An instruction that writes the PC as a data-processing result or a load
// (Op::flags kWritesPc): its own handler, then the run loop branches.
Status h_pc_write(Machine &m, const Op &op) {
  const Status s = op.inner(m, op);
  return s == kNext ? kFlowed : s;
}
// IT: imm = firstcond:mask.
Status h_it(Machine &m, const Op &op) {
  m.st.itstate = op.imm;
  return kFlowed;
}

} // namespace vboard::engine
