// Waiting. WFI sleeps until an interrupt would be taken (PRIMASK does not
// hold off the wake-up). A stop loop (Error_Handler, the fault handlers,
// Default_Handler) that has reached its branch to itself, and any polling
// loop that reaches a fixed point (an iteration with no store and no
// peripheral access that leaves every register as it found it), cannot
// change anything before an interrupt, so time jumps to the next event
// instead of spinning.
#include "own_core.h"

#include <algorithm>

namespace vboard {

void EmulatedCore::Own::sleep() {
  apply();
  Scheduler &s = chip_.sched;
  for (;;) {
    if (wake_pending()) {
      sleeping_ = false;
      return;
    }
    if (s.now() >= deadline_) return;
    const Time limit = std::min(s.next(), deadline_);
    stats_.idle_time += limit - s.now();
    ++stats_.idle_skips;
    s.advance_to(limit);
  }
}

// In a stop loop: true when the next instruction is a branch to itself
// (a 16-bit B or a 32-bit B.W with offset -4 from the pipeline's PC).
bool EmulatedCore::Own::in_self_loop() {
  std::uint16_t hw[2] = {};
  if (!load(pc(), hw, 2)) return false;
  if (hw[0] == 0xE7FEU) return true;
  return load(pc(), hw, 4) && hw[0] == 0xF7FFU && hw[1] == 0xBFFEU;
}

// Nothing the code at the PC does can matter before the next event: move
// time there, and on, until an interrupt is due or the run ends.
void EmulatedCore::Own::idle() {
  Scheduler &s = chip_.sched;
  for (;;) {
    if (next_exception() != 0) return;
    if (s.now() >= deadline_) return;
    const Time limit = std::min(s.next(), deadline_);
    stats_.idle_time += limit - s.now();
    ++stats_.idle_skips;
    s.advance_to(limit);
  }
}

// After a run that used up its budget with the next event still far off:
// one probe, instruction by instruction, for an iteration of a polling loop
// that comes back to where it started with every register as it was,
// having stored nothing (every RAM byte is watched during the probe) and
// touched no peripheral (`at_once`: in a stop loop, whatever came before). Probes that fail make
// the next ones rarer, so busy code pays next to nothing for them. True at a fixed point.
bool EmulatedCore::Own::probe_fixed_point(bool at_once) {
  if (!at_once && probe_backoff_ > 0) {
    --probe_backoff_;
    return false;
  }
  const engine::CpuState start = eng_.state();
  const std::uint64_t accesses = bus_accesses_;
  eng_.set_watchpoints({{kSramBase, kSramSize, false, true}, {kCcmBase, kCcmSize, false, true}});
  bool fixed = false;
  for (unsigned i = 0; i < kProbeInstructions; ++i) {
    const engine::Stop s = eng_.step();
    if (s.reason != engine::StopReason::step || bus_accesses_ != accesses) {
      if (s.reason != engine::StopReason::step && s.reason != engine::StopReason::watchpoint)
        on_stop(s);
      break;
    }
    if (pc() == (start.r[15] & ~1U)) {
      const engine::CpuState &now = eng_.state();
      fixed = now.r == start.r && now.apsr() == start.apsr() && now.itstate == start.itstate &&
              now.fp.s == start.fp.s && now.fp.fpscr == start.fp.fpscr &&
              now.sp_other == start.sp_other;
      break;
    }
  }
  push_watches();
  probe_failures_ = fixed ? 0U : std::min(probe_failures_ + 1U, 6U);
  probe_backoff_ = fixed ? 0U : (1U << probe_failures_) - 1U;
  return fixed;
}

} // namespace vboard
