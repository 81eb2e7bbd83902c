// Exceptions, inside the engine's loop: which one is taken and when
// (priorities, PRIMASK, BASEPRI, FAULTMASK), entry with its frame written
// straight into RAM and late arrival, return and tail-chaining, lazy FP
// stacking, and faults: their status bits (CFSR, HFSR, BFAR), the fault
// exception when SHCSR enables it and the current priority allows it, and
// escalation to HardFault otherwise. Everything works on the engine's
// CpuState between two instructions; nothing is stopped or restarted.
#include "own_core.h"

#include <algorithm>
#include <cstring>

namespace vboard {

using engine::CpuState;
using engine::FaultKind;

namespace {
// CFSR bits.
constexpr std::uint32_t kIbuserr = 1U << 8, kPreciserr = 1U << 9, kImpreciserr = 1U << 10,
                        kBfarvalid = 1U << 15, kUndefinstr = 1U << 16, kInvstate = 1U << 17,
                        kNocp = 1U << 19, kUnaligned = 1U << 24, kDivbyzero = 1U << 25;
// HFSR and SHCSR bits.
constexpr std::uint32_t kForced = 1U << 30;
constexpr std::uint32_t kBusFaultEna = 1U << 17, kUsageFaultEna = 1U << 18;
} // namespace

void EmulatedCore::Own::sync_masks() {
  const CpuState &s = eng_.state();
  chip_.scs.set_primask(s.primask != 0 || s.faultmask != 0);
  basepri_ = s.basepri & CpuState::kPriorityMask;
}

int EmulatedCore::Own::next_exception() const {
  const Scs &scs = chip_.scs;
  const int e = scs.exception_to_take();
  if (e == 0 || e <= exc::kHardFault) return e;
  // FAULTMASK lets nothing but NMI in (PRIMASK stands for it in the NVIC).
  if (eng_.state().faultmask != 0) return 0;
  return scs.masked_by_basepri(e, basepri_) ? 0 : e;
}

bool EmulatedCore::Own::wake_pending() {
  Scs &scs = chip_.scs;
  const bool masked = scs.primask();
  scs.set_primask(false);
  const int e = next_exception();
  scs.set_primask(masked);
  return e != 0;
}

std::uint32_t EmulatedCore::Own::vector_of(int e, bool &ok) const {
  std::uint32_t v = 0;
  ok = load(chip_.scs.vtor() + 4U * static_cast<std::uint32_t>(e), &v, 4) && (v & 1U) != 0;
  return v & ~1U;
}

// Entry: the caller-saved registers, the return address (the next
// instruction to run) and xPSR (T as it was, so an INVSTATE frame holds
// T = 0) stacked 8-byte aligned; the handler starts in handler mode on the
// main stack with the exclusive monitor cleared. False when the core
// locked up instead.
bool EmulatedCore::Own::enter_exception(int e) {
  Scs &scs = chip_.scs;
  CpuState &s = eng_.state();
  bool ok = true;
  const std::uint32_t handler = vector_of(e, ok);
  if (!ok) {
    // A vector without the Thumb bit or without code: the fault on the way
    // in escalates; at HardFault it locks up.
    if (e == exc::kHardFault) {
      lockup_ = true;
      return false;
    }
    scs.activate(e);
    scs.deactivate(e);
    escalate(kForced);
    return true;
  }
  const bool thread = !s.handler_mode();
  const bool psp = s.psp_active();
  // A probe due in the interrupted code waits for the return to it.
  if (thread && probe_due_) resume_probe_ = true;
  probe_due_ = false;
  const bool fp = (s.control & CpuState::kControlFpca) != 0;
  if (fp && lazy_fp_) lazy_stack_fp();
  const std::uint32_t frame = fp ? kFpFrame : kBasicFrame;
  const std::uint32_t sp = s.r[13];
  const std::uint32_t pad = sp & 4U;
  const std::uint32_t new_sp = sp - frame - pad;
  const std::array<std::uint32_t, 8> words = {
      s.r[0],  s.r[1],  s.r[2],        s.r[3],
      s.r[12], s.r[14], s.r[15] & ~1U, (s.xpsr() & ~kXpsrAlign) | (pad ? kXpsrAlign : 0U)};
  std::uint8_t *p = ram_at(new_sp, frame);
  if (p == nullptr) {
    // Stacking into nothing: the fault on the way in locks the core up.
    lockup_ = true;
    return false;
  }
  std::memcpy(p, words.data(), kBasicFrame);
  if (fp) {
    lazy_fp_ = true;
    lazy_fp_address_ = new_sp + kBasicFrame;
    config_stale_ = true; // the FPU stays off until the handler uses it
  }
  const std::uint32_t exc_return =
      0xFFFFFFE1U | (fp ? 0U : 0x10U) | (thread ? 8U : 0U) | (psp ? 4U : 0U);
  s.r[13] = new_sp;
  s.set_ipsr(static_cast<std::uint32_t>(e));
  s.set_control(s.control & ~(CpuState::kControlSpsel | CpuState::kControlFpca));
  s.set_apsr(0);
  s.itstate = 0;
  s.thumb = true;
  s.monitor_open = false;
  s.r[14] = exc_return;
  s.r[15] = handler;
  eng_.note_branch();
  scs.activate(e);
  eng_.add_cycles(EmulatedCore::kEntryCycles);
  ++stats_.exceptions;
  const int taken = late_arrival(e);
  if (observer_ != nullptr) observer_->on_entry(taken, false);
  return true;
}

// Late arrival: an exception that may pre-empt `e` and became pending by
// the end of e's stacking takes that entry over: the same frame, its own
// vector. `e` stays pending and follows by the usual rules.
int EmulatedCore::Own::late_arrival(int e) {
  Scs &scs = chip_.scs;
  apply(); // the stacking's cycles: what happens meanwhile happens now
  const int late = next_exception();
  if (late == 0) return e;
  bool ok = true;
  const std::uint32_t handler = vector_of(late, ok);
  if (!ok) return e; // a bad vector faults when it is taken in its turn
  scs.deactivate(e);
  scs.set_pending(e);
  scs.activate(late);
  CpuState &s = eng_.state();
  s.set_ipsr(static_cast<std::uint32_t>(late));
  s.r[15] = handler;
  ++stats_.late_arrivals;
  return late;
}

void EmulatedCore::Own::exception_return(std::uint32_t exc_return) {
  Scs &scs = chip_.scs;
  CpuState &s = eng_.state();
  const int e = static_cast<int>(s.ipsr);
  scs.deactivate(e);
  s.monitor_open = false;
  if (observer_ != nullptr) observer_->on_return(e);
  apply();
  sync_masks();
  if (const int next = next_exception(); next != 0) {
    // Tail-chaining: the frame stays, the next handler runs on it.
    bool ok = true;
    const std::uint32_t handler = vector_of(next, ok);
    if (ok) {
      s.set_control(s.control & ~CpuState::kControlFpca);
      s.set_ipsr(static_cast<std::uint32_t>(next));
      s.set_apsr(0);
      s.itstate = 0;
      s.thumb = true;
      s.r[14] = exc_return;
      s.r[15] = handler;
      eng_.note_branch();
      scs.activate(next);
      eng_.add_cycles(EmulatedCore::kTailChainCycles);
      ++stats_.exceptions;
      ++stats_.tail_chains;
      if (observer_ != nullptr) observer_->on_entry(next, true);
      return;
    }
  }
  eng_.add_cycles(EmulatedCore::kReturnCycles);
  const bool use_psp = (exc_return & 4U) != 0;
  const bool to_thread = (exc_return & 8U) != 0;
  const bool fp = (exc_return & 0x10U) == 0;
  const std::uint32_t frame = fp ? kFpFrame : kBasicFrame;
  const std::uint32_t sp = use_psp ? s.psp() : s.msp();
  // The FP part of the frame holds something only if the lazy stacking was
  // done; otherwise the registers still hold the interrupted context.
  const bool fp_in_frame = fp && !(lazy_fp_ && lazy_fp_address_ == sp + kBasicFrame);
  if (fp && !fp_in_frame) {
    lazy_fp_ = false;
    config_stale_ = true;
  }
  std::array<std::uint32_t, kFpFrame / 4> words{};
  if (!load(sp, words.data(), fp_in_frame ? kFpFrame : kBasicFrame)) {
    lockup_ = true;
    return;
  }
  const std::uint32_t xpsr = words[7];
  const std::uint32_t sp_after = sp + frame + ((xpsr & kXpsrAlign) ? 4U : 0U);
  for (std::size_t i = 0; i < 4; ++i)
    s.r[i] = words[i];
  s.r[12] = words[4];
  s.r[14] = words[5];
  if (fp_in_frame) {
    std::copy_n(words.begin() + 8, 16, s.fp.s.begin());
    s.fp.fpscr = words[24];
  }
  if (use_psp)
    s.set_psp(sp_after);
  else
    s.set_msp(sp_after);
  s.set_control((s.control & ~(CpuState::kControlSpsel | CpuState::kControlFpca)) |
                (use_psp ? CpuState::kControlSpsel : 0U) | (fp ? CpuState::kControlFpca : 0U));
  s.set_ipsr(to_thread ? 0U : (xpsr & 0x1FFU));
  s.set_xpsr_flags(xpsr);
  s.r[15] = words[6] & ~1U;
  eng_.note_branch();
}

// The handler is about to use the FPU while the interrupted context's FP
// registers are still owed to its frame: stack them there now.
void EmulatedCore::Own::lazy_stack_fp() {
  lazy_fp_ = false;
  config_stale_ = true;
  const CpuState &s = eng_.state();
  std::array<std::uint32_t, 17> words{};
  std::copy_n(s.fp.s.begin(), 16, words.begin());
  words[16] = s.fp.fpscr;
  if (std::uint8_t *p = ram_at(lazy_fp_address_, sizeof words))
    std::memcpy(p, words.data(), sizeof words);
  eng_.add_cycles(kLazyStackCycles);
}

// A fault raised by the instruction at the engine's PC (which did not
// retire): its status bits, then its own exception when SHCSR enables it
// and the current priority lets it in, else HardFault (FORCED).
void EmulatedCore::Own::fault(FaultKind kind, std::uint32_t addr) {
  Scs &scs = chip_.scs;
  std::uint32_t cfsr = 0;
  int e = exc::kUsageFault;
  std::uint32_t enable = kUsageFaultEna;
  switch (kind) {
  case FaultKind::undefinstr:
    cfsr = kUndefinstr;
    break;
  case FaultKind::invstate:
    cfsr = kInvstate;
    break;
  case FaultKind::nocp:
    cfsr = kNocp;
    break;
  case FaultKind::unaligned:
    cfsr = kUnaligned;
    break;
  case FaultKind::divbyzero:
    cfsr = kDivbyzero;
    break;
  case FaultKind::precise_bus:
    cfsr = kPreciserr | kBfarvalid;
    scs.record_bus_fault_address(addr);
    e = exc::kBusFault;
    enable = kBusFaultEna;
    break;
  case FaultKind::fetch_bus:
    cfsr = kIbuserr;
    e = exc::kBusFault;
    enable = kBusFaultEna;
    break;
  case FaultKind::none:
    cfsr = kImpreciserr; // injected: a write buffered on the bus failed
    e = exc::kBusFault;
    enable = kBusFaultEna;
    break;
  }
  scs.record_fault(cfsr, 0);
  if ((scs.shcsr() & enable) != 0 && scs.group_priority(e) < scs.execution_priority()) {
    scs.set_pending(e); // taken before another instruction runs
    return;
  }
  escalate(kForced);
}

// HardFault, or lockup where HardFault cannot pre-empt (in HardFault or NMI).
void EmulatedCore::Own::escalate(std::uint32_t hfsr_bits) {
  Scs &scs = chip_.scs;
  scs.record_fault(0, hfsr_bits);
  if (scs.execution_priority() > scs.group_priority(exc::kHardFault)) {
    scs.set_pending(exc::kHardFault);
    if (enter_exception(exc::kHardFault)) return;
  }
  lockup_ = true;
}

} // namespace vboard
