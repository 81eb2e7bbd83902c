// The debugger's view and control on the engine back-end: registers read
// and written in the engine's CpuState, memory as the core and the bus
// hold it, breakpoints and watchpoints handed to the engine (a watchpoint
// stops the run once the instruction that made the access has retired,
// with the PC at the next one), and single steps that keep the IT state.
#include "../debug_access.h"
#include "own_core.h"

#include <algorithm>

namespace vboard {

using engine::CpuState;

bool EmulatedCore::Own::debug_read_register(unsigned n, std::uint32_t &value) {
  if (!started_) power_on(); // the debugger sees the core as reset leaves it
  const CpuState &s = eng_.state();
  if (n < 16) {
    value = s.r[n];
    return true;
  }
  switch (n) {
  case dreg::kXpsr:
    value = s.xpsr();
    return true;
  case dreg::kMsp:
    value = s.msp();
    return true;
  case dreg::kPsp:
    value = s.psp();
    return true;
  case dreg::kPrimask:
    value = s.primask;
    return true;
  case dreg::kBasepri:
    value = s.basepri;
    return true;
  case dreg::kFaultmask:
    value = s.faultmask;
    return true;
  case dreg::kControl:
    value = s.control;
    return true;
  case dreg::kFpscr:
    value = s.fp.fpscr;
    return true;
  default:
    break;
  }
  if (n >= dreg::kS0 && n < dreg::kS0 + 32) {
    value = s.fp.s[n - dreg::kS0];
    return true;
  }
  return false;
}

bool EmulatedCore::Own::debug_write_register(unsigned n, std::uint32_t value) {
  if (!started_) power_on();
  CpuState &s = eng_.state();
  if (n == dreg::kPc) {
    s.r[15] = value & ~1U;
    eng_.note_branch();
    sleeping_ = false;
    return true;
  }
  if (n < 16) {
    s.r[n] = value;
    return true;
  }
  switch (n) {
  case dreg::kXpsr:
    s.set_xpsr_flags(value);
    s.set_ipsr(value & 0x1FFU);
    return true;
  case dreg::kMsp:
    s.set_msp(value);
    return true;
  case dreg::kPsp:
    s.set_psp(value);
    return true;
  case dreg::kPrimask:
    s.primask = value & 1U;
    return true;
  case dreg::kBasepri:
    s.basepri = value & CpuState::kPriorityMask;
    return true;
  case dreg::kFaultmask:
    s.faultmask = value & 1U;
    return true;
  case dreg::kControl:
    s.set_control(value & 7U);
    return true;
  case dreg::kFpscr:
    s.fp.fpscr = value;
    return true;
  default:
    break;
  }
  if (n >= dreg::kS0 && n < dreg::kS0 + 32) {
    s.fp.s[n - dreg::kS0] = value;
    return true;
  }
  return false;
}

bool EmulatedCore::Own::debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const {
  const auto len = static_cast<std::uint32_t>(out.size());
  return len == 0 || load(addr, out.data(), len) || debug_access::peek(chip_.bus, addr, out);
}

bool EmulatedCore::Own::debug_write(std::uint32_t addr, std::span<const std::uint8_t> in) {
  const auto len = static_cast<std::uint32_t>(in.size());
  if (len == 0) return true;
  if (store(addr, in.data(), len)) return true;
  // A peripheral write may change the clock, the wait states or the FPU's access.
  config_stale_ = true;
  return debug_access::poke(chip_.bus, addr, in);
}

bool EmulatedCore::Own::set_breakpoint(std::uint32_t addr, bool on) {
  addr &= ~1U;
  if (on) {
    // Code runs from flash (either address of it) and SRAM, not from CCM.
    if (addr - kCcmBase < kCcmSize || !load(addr, nullptr, 2)) return false;
    breakpoints_.insert(addr);
  } else if (breakpoints_.erase(addr) == 0) {
    return false;
  }
  eng_.set_breakpoints({breakpoints_.begin(), breakpoints_.end()});
  return true;
}

bool EmulatedCore::Own::set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind,
                                       bool on) {
  const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
    return w.address == addr && w.length == len && w.kind == kind;
  });
  if (!on) {
    if (it == watches_.end()) return false;
    watches_.erase(it);
  } else {
    if (it != watches_.end()) return true;
    if (len == 0) return false;
    watches_.push_back({addr, len, kind});
  }
  push_watches();
  return true;
}

void EmulatedCore::Own::push_watches() {
  std::vector<engine::Memory::Watch> w;
  w.reserve(watches_.size());
  for (const Watch &x : watches_)
    w.push_back({x.address, x.length, x.kind != WatchKind::write, x.kind != WatchKind::read});
  eng_.set_watchpoints(std::move(w));
}

// Before the engine runs: true when the run stops here for the debugger
// (a step done, with any exception due after it entered; a breakpoint at
// the next instruction).
bool EmulatedCore::Own::halt_due() {
  // An exception due right after the stepped instruction is entered first,
  // where the run would take it: the step ends at the handler's first
  // instruction (the run loop enters it next and looks here again).
  if (stepping_ && step_done_ && next_exception() != 0) return false;
  if (stepping_ && step_done_) {
    halted_ = true;
    stop_ = {StopCause::step};
    return true;
  }
  const std::uint32_t at = pc();
  if (!breakpoints_.empty() && at != pass_once_ && breakpoints_.contains(at)) {
    halted_ = true;
    stop_ = {StopCause::breakpoint};
    return true;
  }
  return false;
}

DebugStop EmulatedCore::Own::debug_resume(Time deadline, bool step) {
  if (!started_) power_on();
  halted_ = false;
  stop_ = {};
  pass_once_ = pc();
  stepping_ = step;
  step_done_ = false;
  run_until(deadline);
  stepping_ = false;
  pass_once_ = kNoAddress;
  const DebugStop stop = halted_ ? stop_ : DebugStop{};
  halted_ = false;
  return stop;
}

void EmulatedCore::Own::debug_reset() {
  Scs &scs = chip_.scs;
  for (int e = 1; e < Scs::kExceptions; ++e)
    if (scs.active(e)) scs.deactivate(e);
  CpuState &s = eng_.state();
  s.primask = s.basepri = s.faultmask = 0;
  s.r[14] = 0xFFFFFFFFU;
  sleeping_ = lockup_ = false;
  lazy_fp_ = false;
  power_on();
}

} // namespace vboard
