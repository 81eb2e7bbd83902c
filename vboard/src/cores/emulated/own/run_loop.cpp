// The run loop. The engine's cycle count drives the board's time: the
// engine runs for a budget of cycles (the earlier of the next event and the
// end of the run), and at each stop the cycles it ran go to the event queue,
// then the interrupt controller is looked at. A peripheral access brings
// time up to date before it happens and ends the budget after it when it
// left an exception due, brought the next event closer, or wrote the
// clock, the wait states or the System Control Space, so interrupts land
// between the instructions where the chip takes them.
#include "own_core.h"

#include <algorithm>

namespace vboard {

using engine::FaultKind;
using engine::Hint;
using engine::StopReason;

void EmulatedCore::Own::run_until(Time t) {
  deadline_ = t;
  if (!started_) power_on();
  probe_due_ = true; // a run often resumes a polling loop where the last one ended
  Scheduler &sched = chip_.sched;
  while (!lockup_ && !halted_ && sched.now() < deadline_) {
    if (sleeping_) {
      sleep();
      continue;
    }
    apply();
    if (config_stale_) configure();
    sync_masks();
    if (fault_injected_) {
      fault_injected_ = false;
      // A failed transaction the bus had buffered: imprecise, tied to no
      // instruction and no address.
      fault(FaultKind::none, 0);
      continue;
    }
    if (halt_due()) break;
    if (const int e = next_exception(); e != 0) {
      end_block();
      enter_exception(e);
      if (stepping_) step_done_ = true;
      continue;
    }
    if (sched.now() >= deadline_) break;
    const bool may_probe =
        !stepping_ && observer_ == nullptr && breakpoints_.empty() && watches_.empty();
    const bool room = may_probe && room_to_next_event() >= kProbeRoomCycles;
    if (in_stop_range(pc()) && (in_self_loop() || (room && probe_fixed_point(true)))) {
      park_at_loop_head();
      idle();
      continue;
    }
    if (probe_now_) {
      probe_now_ = false;
      if (may_probe && probe_worth_it()) {
        if (probe_fixed_point(true)) skip_iterations();
        continue; // time may have moved on during the probe: look again
      }
    }
    if (probe_due_ && room) {
      probe_due_ = false;
      if (probe_fixed_point(false)) skip_iterations();
      continue;
    }
    const std::uint32_t from = pc();
    const std::uint64_t before_cycles = eng_.cycles(), before_insns = eng_.instructions();
    const bool single = stepping_ || observer_ != nullptr;
    const std::uint64_t accesses = bus_accesses_;
    const engine::Stop s = single ? eng_.step() : eng_.run(budget());
    // A run that used its budget without touching a peripheral may be
    // spinning in a polling loop: probe for a fixed point next.
    if (s.reason == StopReason::budget && bus_accesses_ == accesses) probe_due_ = true;
    pass_once_ = kNoAddress;
    if (observer_ != nullptr && eng_.instructions() != before_insns)
      observe(from, s.reason == StopReason::step && !eng_.branched() ? pc() : kNoAddress,
              eng_.instructions() - before_insns, eng_.cycles() - before_cycles);
    on_stop(s);
  }
  apply();
  stats_.instructions = eng_.instructions();
  // Locked up: nothing executes, the peripherals go on.
  if (lockup_ && !halted_ && sched.now() < deadline_) sched.advance_to(deadline_);
}

// What the engine stopped for. The instruction it names has retired unless
// the stop is a fault, a BKPT or a breakpoint.
void EmulatedCore::Own::on_stop(const engine::Stop &s) {
  switch (s.reason) {
  case StopReason::budget:
    break;
  case StopReason::hint:
    break;
  case StopReason::step:
    step_done_ = true;
    break;
  case StopReason::system:
    config_stale_ = true;
    break;
  case StopReason::fault:
    if (s.fault == FaultKind::nocp && lazy_fp_) {
      // The FPU was shut off while an FP context is owed to a frame: the
      // first FP instruction stacks it, then runs.
      lazy_stack_fp();
      configure();
      break;
    }
    fault(s.fault, s.addr);
    break;
  case StopReason::exception_return:
    exception_return(s.addr);
    // Back into the polling loop last found at a fixed point (parked there
    // while the interrupt ran): one probe tells whether the handler changed
    // what it reads.
    if (park_cycles_ != 0 && pc() >= park_lo_ && pc() <= park_hi_) {
      probe_now_ = true;
      resume_probe_ = probe_due_ = false;
    } else if (resume_probe_ && !eng_.state().handler_mode()) {
      resume_probe_ = false;
      probe_due_ = true;
    }
    break;
  case StopReason::sleep:
    // WFE is a hint this board treats as a no-op (no event register).
    if (s.hint == Hint::wfi) sleeping_ = true;
    break;
  case StopReason::svc:
    // SVCall pends and is taken before the next instruction, unless the
    // current priority holds it off, which on this core is a fault.
    if (chip_.scs.group_priority(exc::kSvc) < chip_.scs.execution_priority())
      chip_.scs.set_pending(exc::kSvc);
    else
      escalate(1U << 30);
    break;
  case StopReason::bkpt:
    // BKPT without a debugger: a debug event that escalates.
    escalate(1U << 31);
    break;
  case StopReason::breakpoint:
    halted_ = true;
    stop_ = {StopCause::breakpoint};
    break;
  case StopReason::watchpoint: {
    WatchKind seen = WatchKind::access;
    for (const Watch &w : watches_)
      if (s.addr >= w.address && s.addr < w.address + w.length) seen = w.kind;
    halted_ = true;
    stop_ = {StopCause::watchpoint, s.addr, seen};
    break;
  }
  }
  if (stepping_ && s.reason != StopReason::breakpoint) step_done_ = true;
}

// ====================================================================== observer

// The observer sees basic blocks: instructions run one at a time while it
// is installed, gathered until one does not fall through to the next
// (`next` is where the run goes on, kNoAddress after any other stop).
void EmulatedCore::Own::observe(std::uint32_t from, std::uint32_t next, std::uint64_t insns,
                                std::uint64_t cycles) {
  if (!block_.open) block_ = {from, 0, 0, true};
  block_.insns += static_cast<std::uint32_t>(insns);
  block_.cycles += static_cast<std::uint32_t>(cycles);
  if (next - from != 2 && next - from != 4) end_block();
}

void EmulatedCore::Own::end_block() {
  if (!block_.open) return;
  block_.open = false;
  if (observer_ != nullptr) observer_->on_block(block_.start, block_.insns, block_.cycles);
}

// ====================================================================== time

void EmulatedCore::Own::apply() {
  const std::uint64_t now = eng_.cycles();
  if (now == applied_) return;
  const std::uint64_t d = now - applied_;
  applied_ = now;
  stats_.cycles += d;
  chip_.sched.advance_to(chip_.sched.now() + d * chip_.rcc.hclk_period());
}

std::uint64_t EmulatedCore::Own::budget() const {
  const Scheduler &s = chip_.sched;
  const Time now = s.now();
  const Time limit = std::min(s.next(), deadline_);
  const Time period = std::max<Time>(chip_.rcc.hclk_period(), 1);
  if (limit <= now) return 1;
  return std::clamp<std::uint64_t>((limit - now + period - 1) / period, 1, kMaxSliceCycles);
}

// Cycles before the next event (a probe may run past the end of the run,
// as any instruction may, but not past an event).
std::uint64_t EmulatedCore::Own::room_to_next_event() const {
  const Scheduler &s = chip_.sched;
  const Time period = std::max<Time>(chip_.rcc.hclk_period(), 1);
  return s.next() <= s.now() ? 0U : (s.next() - s.now()) / period;
}

// The system registers the engine's instructions depend on.
void EmulatedCore::Own::configure() {
  config_stale_ = false;
  const Rcc &rcc = chip_.rcc;
  engine::SystemConfig cfg = eng_.config();
  cfg.cpacr = lazy_fp_ ? 0U : chip_.scs.cpacr();
  cfg.ccr = chip_.scs.read(0xD14, 4);
  cfg.flash_acr = chip_.flash.acr();
  cfg.fpccr = chip_.scs.fpccr();
  cfg.apb1_cycles = 1 + rcc.hclk_hz() / std::max(rcc.pclk1_hz(), 1U);
  cfg.apb2_cycles = 1 + rcc.hclk_hz() / std::max(rcc.pclk2_hz(), 1U);
  eng_.configure(cfg);
}

void EmulatedCore::Own::bus_before(void *self) {
  auto &core = *static_cast<Own *>(self);
  core.apply();
  core.next_before_access_ = core.chip_.sched.next();
}

// The run goes on after an access that changed nothing the engine's budget
// or configuration depends on: it stops (after this instruction) when the
// access was a write to the clock tree, the flash interface or the System
// Control Space (the clock, the wait states, CPACR, CCR, FPCCR, priorities
// and enables), brought the next event closer, or left an exception due.
void EmulatedCore::Own::bus_after(void *self, std::uint32_t addr, bool write) {
  auto &core = *static_cast<Own *>(self);
  ++core.bus_accesses_;
  const bool config = write && (addr >= kScsBase || addr - kRccBase < kRccFlashSize);
  if (config) core.config_stale_ = true;
  if (config || core.chip_.sched.next() < core.next_before_access_ || core.next_exception() != 0)
    core.eng_.request_stop();
  if (core.observer_ != nullptr) core.observer_->on_access(addr, write);
}

} // namespace vboard
