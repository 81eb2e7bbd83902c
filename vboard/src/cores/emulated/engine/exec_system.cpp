// Hints, barriers, the special registers (MRS, MSR, CPS) and the
// instructions that hand control to the caller (SVC, BKPT, UDF).
#include "executor.h"

namespace vboard::engine {

namespace {

Status report(Machine &m, StopReason r) {
  m.stop.reason = r;
  m.stop.pc = m.pc;
  return kStopAfter;
}

} // namespace

Status h_nop(Machine & /*m*/, const Op & /*op*/) { return kNext; }

// d = Hint.
Status h_hint(Machine &m, const Op &op) {
  const auto h = static_cast<Hint>(op.d);
  m.stop.hint = h;
  return report(m, h == Hint::wfi || h == Hint::wfe ? StopReason::sleep : StopReason::hint);
}

Status h_svc(Machine &m, const Op &op) {
  m.stop.imm = op.imm;
  return report(m, StopReason::svc);
}

Status h_bkpt(Machine &m, const Op &op) {
  m.stop.reason = StopReason::bkpt;
  m.stop.pc = m.pc;
  m.stop.imm = op.imm;
  return kFault;
}

Status h_undefined(Machine &m, const Op & /*op*/) { return m.undefined(); }

// MRS: a = Rd, imm = SYSm.
Status h_mrs(Machine &m, const Op &op) {
  const CpuState &s = m.st;
  const std::uint32_t sysm = op.imm;
  const bool priv = s.privileged();
  std::uint32_t v = 0;
  if (sysm < 8) {
    if (sysm & 1U) v |= s.ipsr;
    if (!(sysm & 4U)) v |= s.apsr(); // EPSR reads as zero
  } else if (sysm == 8) {
    v = priv ? s.msp() : 0U;
  } else if (sysm == 9) {
    v = priv ? s.psp() : 0U;
  } else if (sysm == 16) {
    v = priv ? s.primask : 0U;
  } else if (sysm == 17 || sysm == 18) {
    v = priv ? s.basepri : 0U;
  } else if (sysm == 19) {
    v = priv ? s.faultmask : 0U;
  } else if (sysm == 20) {
    v = s.control;
  }
  m.st.r[op.a] = v;
  return kNext;
}

// MSR: b = Rn, imm = SYSm, imm2 = mask (bit 1 NZCVQ, bit 0 GE).
Status h_msr(Machine &m, const Op &op) {
  CpuState &s = m.st;
  const std::uint32_t v = s.r[op.b];
  const std::uint32_t sysm = op.imm;
  if (sysm < 8) {
    if (sysm & 4U) return kNext; // IPSR and EPSR ignore writes
    if (op.imm2 & 2U) {
      s.n = v >> 31;
      s.z = (v >> 30) & 1U;
      s.c = (v >> 29) & 1U;
      s.v = (v >> 28) & 1U;
      s.q = (v >> 27) & 1U;
    }
    if (op.imm2 & 1U) s.ge = (v >> 16) & 0xFU;
    return kNext;
  }
  if (!s.privileged()) return kNext;
  switch (sysm) {
  case 8: s.set_msp(v); return kNext;
  case 9: s.set_psp(v); return kNext;
  case 16: s.primask = v & 1U; break;
  case 17: s.basepri = v & CpuState::kPriorityMask; break;
  case 18: {
    const std::uint32_t p = v & CpuState::kPriorityMask;
    if (p != 0 && (p < s.basepri || s.basepri == 0)) s.basepri = p;
    break;
  }
  case 19:
    // FAULTMASK cannot be set at priority -1 or -2 (HardFault, NMI).
    if (s.ipsr != 2 && s.ipsr != 3) s.faultmask = v & 1U;
    break;
  case 20: {
    std::uint32_t c = (s.control & ~5U) | (v & 5U); // nPRIV, FPCA
    if (!s.handler_mode()) c = (c & ~2U) | (v & 2U); // SPSEL in thread mode only
    s.set_control(c);
    break;
  }
  default: return kNext;
  }
  return report(m, StopReason::system);
}

// CPS: imm bit 0 = F, bit 1 = I, d = 1 to disable (CPSID).
Status h_cps(Machine &m, const Op &op) {
  CpuState &s = m.st;
  if (!s.privileged()) return kNext;
  if (op.imm & 2U) s.primask = op.d;
  if ((op.imm & 1U) && (op.d == 0 || (s.ipsr != 2 && s.ipsr != 3))) s.faultmask = op.d;
  return report(m, StopReason::system);
}

} // namespace vboard::engine
