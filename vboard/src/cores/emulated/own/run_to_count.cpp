// A run to an exact retired-instruction count, the step reverse execution
// stands on (vboard/debug.h, run_to_count). Stepping there one instruction
// at a time is exact and slow; instead the engine runs in slices of
// simulated time too short to overshoot: a cycle lasts at least one unit of
// simulated time at any clock the RCC can make (Time counts half-cycles of
// 168 MHz), and every instruction, an IT block's skipped ones included,
// costs at least one cycle, so a slice of as many time units as
// instructions are left cannot retire more. Each slice retires a good part
// of what is left; the last few are slices of one cycle, which are steps.
//
// A slice ends at a time, not at an event: the engine stops where the
// budget says and the run loop goes on exactly as after any other budget
// stop, so interrupts are taken on the same instruction boundary as in a
// plain run. As with the single steps this replaces, no fixed-point probe
// runs meanwhile (a probe's look-ahead could retire past the count), and
// the probes' own bookkeeping is left as it was.
#include "own_core.h"

#include <algorithm>

namespace vboard {

namespace {
// An address no instruction starts at (code is halfword aligned): held in
// the breakpoint set during a counted run, it keeps the run loop from
// probing while stopping nothing.
constexpr std::uint32_t kNoProbe = 1;
} // namespace

DebugStop EmulatedCore::Own::debug_run_to(std::uint64_t count, Time deadline) {
  if (!started_) power_on();
  const Scheduler &sched = chip_.sched;
  if (stats_.instructions >= count) return {StopCause::step};
  // The probes' bookkeeping comes back as it was, and the sentinel goes,
  // however the run ends.
  struct Restore {
    Own &own;
    Book saved;
    ~Restore() {
      own.breakpoints_.erase(kNoProbe);
      own.probe_due_ = saved.probe_due;
      own.probe_failures_ = saved.probe_failures;
      own.probe_backoff_ = saved.probe_backoff;
    }
  } restore{*this, book_};
  breakpoints_.insert(kNoProbe);
  DebugStop stop{StopCause::deadline};
  bool first = true;
  while (stats_.instructions < count && sched.now() < deadline) {
    // A breakpoint where a slice ended stops the run as a plain one would
    // have stopped there (the next slice would pass over it).
    if (!first && breakpoints_.contains(pc())) {
      stop = {StopCause::breakpoint};
      break;
    }
    first = false;
    if (lockup_) {
      stop = debug_resume(deadline, false);
      break;
    }
    const Time left = static_cast<Time>(count - stats_.instructions);
    // Asleep or in a stop loop with nothing pending, nothing retires before
    // the next event: the slice counts from there.
    const bool waiting =
        !chip_.scs.any_pending() && (sleeping_ || (in_stop_range(pc()) && in_self_loop()));
    const Time from = waiting ? std::max(sched.now(), sched.next()) : sched.now();
    const Time until = from >= deadline || deadline - from <= left ? deadline : from + left;
    stop = debug_resume(until, false);
    if (stop.cause != StopCause::deadline) break;
  }
  if (stop.cause == StopCause::deadline && stats_.instructions >= count) {
    stop = {StopCause::step};
    // An exception due at the count is entered first, as a step there
    // would: a step that meets one retires nothing and ends in the handler.
    sync_masks();
    if (next_exception() != 0) stop = debug_resume(deadline, true);
  }
  return stop;
}

} // namespace vboard
