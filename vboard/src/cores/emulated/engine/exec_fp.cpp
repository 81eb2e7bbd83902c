// The FPU as the core sees it: loads, stores, moves between core and FP
// registers, FPSCR access, and the data-processing space handed to the FPU
// module (vfp.h). Every one faults NOCP while CPACR denies CP10/CP11, and
// marks the thread as having an FP context (CONTROL.FPCA).
#include "executor.h"


namespace vboard::engine {

namespace {

// The FPSCR bits FPv4-SP implements: N Z C V, AHP, DN, FZ, RMode and the
// cumulative exception flags.
constexpr std::uint32_t kFpscrMask = 0xF7C0009FU;

// Every FP instruction: the access check, then, with automatic state
// preservation on (FPCCR.ASPEN) and no FP context yet, a new context whose
// FPSCR modes come from FPDSCR.
bool enter(Machine &m) {
  if (!m.fpu_enabled()) return false;
  if (!(m.st.control & CpuState::kControlFpca) && (m.cfg.fpccr >> 31)) {
    constexpr std::uint32_t modes = 0x07C00000U;
    m.st.fp.fpscr = (m.st.fp.fpscr & ~modes) | (m.cfg.fpdscr & modes);
    m.st.control |= CpuState::kControlFpca;
  }
  return true;
}

} // namespace

// VLDR/VSTR: a = first S register, d = words (1 or 2), b = Rn,
// imm = offset (or the literal's address when imm2 = 1).
Status h_vldr(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  const std::uint32_t addr = op.imm2 ? op.imm : m.st.r[op.b] + op.imm;
  if (addr & 3U) return m.fault(FaultKind::unaligned, addr);
  std::uint32_t w[2] = {};
  for (unsigned i = 0; i < op.d; ++i)
    if (!m.mem.load(addr + 4 * i, w[i])) return m.bus_fault(addr + 4 * i);
  for (unsigned i = 0; i < op.d; ++i)
    m.st.fp.s[(op.a + i) & 31U] = w[i];
  if (op.imm2) m.cycles += op.d * m.flash_data_read(addr);
  return kNext;
}
Status h_vstr(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  const std::uint32_t addr = m.st.r[op.b] + op.imm;
  if (addr & 3U) return m.fault(FaultKind::unaligned, addr);
  for (unsigned i = 0; i < op.d; ++i)
    if (!m.mem.store(addr + 4 * i, m.st.fp.s[(op.a + i) & 31U])) return m.bus_fault(addr + 4 * i);
  return kNext;
}

// VLDM/VSTM/VPUSH/VPOP: a = first S register, imm2 = words, b = Rn,
// d = 1 decrement before, imm = 1 write back.
Status h_vldm(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  const std::uint32_t base = m.st.r[op.b];
  const std::uint32_t start = op.d ? base - 4 * op.imm2 : base;
  if (start & 3U) return m.fault(FaultKind::unaligned, start);
  std::uint32_t w[32] = {};
  for (unsigned i = 0; i < op.imm2; ++i)
    if (!m.mem.load(start + 4 * i, w[i])) return m.bus_fault(start + 4 * i);
  if (op.imm) m.st.r[op.b] = op.d ? start : base + 4 * op.imm2;
  for (unsigned i = 0; i < op.imm2; ++i)
    m.st.fp.s[(op.a + i) & 31U] = w[i];
  return kNext;
}
Status h_vstm(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  const std::uint32_t base = m.st.r[op.b];
  const std::uint32_t start = op.d ? base - 4 * op.imm2 : base;
  if (start & 3U) return m.fault(FaultKind::unaligned, start);
  for (unsigned i = 0; i < op.imm2; ++i)
    if (!m.mem.store(start + 4 * i, m.st.fp.s[(op.a + i) & 31U])) return m.bus_fault(start + 4 * i);
  if (op.imm) m.st.r[op.b] = op.d ? start : base + 4 * op.imm2;
  return kNext;
}

// VMOV between Rt (a) and Sn (c); d = 1 towards the core.
Status h_vmov_rs(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  if (op.d)
    m.st.r[op.a] = m.st.fp.s[op.c];
  else
    m.st.fp.s[op.c] = m.st.r[op.a];
  return kNext;
}

// VMOV between Rt (a), Rt2 (d) and two consecutive S registers from c (a D
// register is the pair); imm = 1 towards the core.
Status h_vmov_rrs(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  if (op.imm) {
    m.st.r[op.a] = m.st.fp.s[op.c];
    m.st.r[op.d] = m.st.fp.s[(op.c + 1U) & 31U];
  } else {
    m.st.fp.s[op.c] = m.st.r[op.a];
    m.st.fp.s[(op.c + 1U) & 31U] = m.st.r[op.d];
  }
  return kNext;
}

// VMRS Rt, FPSCR (a = 15: APSR_nzcv), VMSR FPSCR, Rt.
Status h_vmrs(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  const std::uint32_t f = m.st.fp.fpscr;
  if (op.a == 15) {
    m.st.n = f >> 31;
    m.st.z = (f >> 30) & 1U;
    m.st.c = (f >> 29) & 1U;
    m.st.v = (f >> 28) & 1U;
  } else {
    m.st.r[op.a] = f;
  }
  return kNext;
}
Status h_vmsr(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  m.st.fp.fpscr = m.st.r[op.a] & kFpscrMask;
  return kNext;
}

// The data-processing space: the decoded VfpOp sits in imm..d.
Status h_vfp(Machine &m, const Op &op) {
  if (!enter(m)) return m.fault(FaultKind::nocp);
  vfp_execute(load_vfp(op), m.st.fp);
  return kNext;
}

} // namespace vboard::engine
