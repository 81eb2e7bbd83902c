// Waiting. WFI sleeps until an interrupt would be taken (PRIMASK does not
// hold off the wake-up). A stop loop (Error_Handler, the fault handlers,
// Default_Handler) that has reached its branch to itself cannot change
// anything before an interrupt, so time jumps to the next event. A polling
// loop at a fixed point (an iteration with no store and no peripheral
// access that leaves every register and the engine's pace as it found
// them) has its iterations skipped up to the next event: they retire
// without running, and what is left runs for real, so the board ends up
// where spinning would have left it. The loop stays parked across the
// interrupts that come meanwhile: a return into it runs on for real and
// checks the proof kept when the loop was found, with nothing watched.
#include "own_core.h"

#include <algorithm>
#include <cstring>

namespace vboard {

using engine::StopReason;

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

// A stop loop found at a fixed point waits at its head (its lowest
// address), wherever the run happened to leave it, so a debugger always sees
// the board stopped at the same place: one more turn round the loop finds
// the head, and the loop runs on to it. At a fixed point these turns change
// nothing but time.
void EmulatedCore::Own::park_at_loop_head() {
  const std::uint32_t start = pc();
  std::uint32_t head = start;
  for (unsigned i = 0; i < kProbeInstructions; ++i) {
    if (eng_.step().reason != StopReason::step) return;
    head = std::min(head, pc());
    if (pc() == start) break;
  }
  for (unsigned i = 0; i < kProbeInstructions && pc() != head; ++i)
    if (eng_.step().reason != StopReason::step) return;
}

namespace {

// Everything of the CPU's state an instruction can read or leave changed.
bool same_context(const engine::CpuState &a, const engine::CpuState &b) {
  return a.r == b.r && a.apsr() == b.apsr() && a.ipsr == b.ipsr && a.itstate == b.itstate &&
         a.thumb == b.thumb && a.sp_other == b.sp_other && a.primask == b.primask &&
         a.faultmask == b.faultmask && a.basepri == b.basepri && a.control == b.control &&
         a.monitor_open == b.monitor_open && a.monitor_addr == b.monitor_addr && a.fp.s == b.fp.s &&
         a.fp.fpscr == b.fp.fpscr;
}

// The engine's state that prices the next instructions (the flash fetch
// line and cache tags, a pending refill, a load the next one may pipeline
// with), counts left out: equal before and after an iteration, every
// further iteration costs the same cycles.
bool same_pace(const engine::Engine::RunState &a, const engine::Engine::RunState &b) {
  const bool a_load = a.load_retired_at == a.icount, b_load = b.load_retired_at == b.icount;
  return a.refill == b.refill && a_load == b_load && (!a_load || a.load_rt == b.load_rt) &&
         a.flash.line_ == b.flash.line_ && a.flash.tags_ == b.flash.tags_;
}

// What the engine is configured with (wait states, bus ratios, traps, FPU
// access), all of which a loop's timing or behaviour may depend on.
bool same_config(const engine::SystemConfig &one, const engine::SystemConfig &other) {
  return one.cpacr == other.cpacr && one.ccr == other.ccr && one.flash_acr == other.flash_acr &&
         one.apb1_cycles == other.apb1_cycles && one.apb2_cycles == other.apb2_cycles &&
         one.fpccr == other.fpccr && one.fpdscr == other.fpdscr;
}

} // namespace

// A probe for an iteration of a polling loop that comes back to where it
// started with the CPU's state and the engine's pace as they were, having
// stored nothing and touched no peripheral. The first iteration runs one
// instruction at a time with every RAM byte watched for a write, the bus
// hook counting peripheral accesses and the loads logged; one that comes
// back with the registers as they were but the flash fetch state changed
// (the first after an interrupt, whose handler ran elsewhere) is followed
// by a second, which does what the first did and so needs no watching. A
// loop found at a fixed point leaves its proof (note_proof). The probe
// executes for real and stops where a run of the engine would have stopped
// for the next event or the run's end, so nothing is taken later than it
// would have been. Probes that fail make the next ones rarer (not
// `at_once`: in a stop loop, or back from an interrupt into the loop last
// found at a fixed point), so busy code pays next to nothing for them.
// True at a fixed point.
bool EmulatedCore::Own::probe_fixed_point(bool at_once) {
  if (!at_once && probe_backoff_ > 0) {
    --probe_backoff_;
    return false;
  }
  // Back in the loop last found: a plain run and the proof, no watching.
  if (at_once && park_cycles_ != 0 && proof_.valid) {
    const Resumed resumed = resume_parked();
    apply();
    if (resumed == Resumed::parked) {
      park_cycles_ = proof_.cycles;
      park_insns_ = proof_.insns;
      probe_failures_ = probe_backoff_ = 0;
      return true;
    }
    // The proof did not hold where the run stopped: probe in full there,
    // when the run may go on and there is room for it.
    if (resumed == Resumed::stopped || chip_.sched.now() >= deadline_ ||
        room_to_next_event() < kProbeRoomCycles || next_exception() != 0) {
      park_cycles_ = 0;
      proof_.valid = false;
      return false;
    }
  }
  const Probe probe{pc(), eng_.cycles() + budget(), bus_accesses_};
  const engine::CpuState start = eng_.state();
  engine::Engine::RunState pace = eng_.run_state();
  std::uint64_t head_cycles = eng_.cycles();
  std::uint64_t head_insns = eng_.instructions();
  park_lo_ = park_hi_ = probe.head;
  read_log_.clear();
  eng_.set_watchpoints({{kSramBase, kSramSize, false, true}, {kCcmBase, kCcmSize, false, true}});
  eng_.log_reads(&read_log_);
  bool back = probe_iteration(probe) && same_context(eng_.state(), start);
  eng_.log_reads(nullptr);
  push_watches();
  std::uint64_t fixed = 0;
  if (back) {
    engine::Engine::RunState now = eng_.run_state();
    if (!same_pace(now, pace)) {
      pace = now;
      head_cycles = eng_.cycles();
      head_insns = eng_.instructions();
      back = probe_iteration(probe) && same_context(eng_.state(), start);
      now = eng_.run_state();
    }
    if (back && same_pace(now, pace)) fixed = eng_.cycles() - head_cycles;
  }
  if (fixed != 0) {
    park_cycles_ = fixed;
    park_insns_ = eng_.instructions() - head_insns;
    note_proof();
  } else {
    proof_.valid = false;
    if (at_once) park_cycles_ = 0; // the loop was left (or was none)
  }
  probe_failures_ = fixed != 0 ? 0U : std::min(probe_failures_ + 1U, 6U);
  probe_backoff_ = fixed != 0 ? 0U : (1U << probe_failures_) - 1U;
  return fixed != 0;
}

// Runs the probe on, one instruction at a time, until the PC is back at
// its head (at most kProbeInstructions instructions), noting the addresses
// the loop runs through and the state and pace before each instruction.
// Never past the probe's end. False when it did not come back, or stored,
// touched a peripheral or stopped for anything else on the way.
bool EmulatedCore::Own::probe_iteration(const Probe &probe) {
  turn_.clear();
  for (unsigned i = 0; i < kProbeInstructions; ++i) {
    if (eng_.cycles() >= probe.end) return false; // a run would stop here for the next event
    park_lo_ = std::min(park_lo_, pc());
    park_hi_ = std::max(park_hi_, pc());
    turn_.push_back({eng_.state(), eng_.run_state()});
    const engine::Stop stop = eng_.step();
    if (stop.reason != StopReason::step || bus_accesses_ != probe.accesses) {
      if (stop.reason != StopReason::step && stop.reason != StopReason::budget &&
          stop.reason != StopReason::watchpoint && stop.reason != StopReason::breakpoint) {
        on_stop(stop);
      }
      return false;
    }
    if (pc() == probe.head) return true;
  }
  return false;
}

// The loop just found at a fixed point: keeps its last iteration (run
// after the pace had settled, so each step's pace is the loop's own) and
// what it read. Every instruction's bytes count as read (four from its
// address, so a 32-bit one is covered), so a loop whose code is rewritten
// is not taken for the one proven.
void EmulatedCore::Own::note_proof() {
  proof_.valid = false;
  proof_.turn = turn_;
  for (const TurnStep &step : turn_) {
    read_log_.push_back({step.state.r[15], 4});
  }
  std::sort(read_log_.begin(), read_log_.end(),
            [](const auto &one, const auto &other) { return one.addr < other.addr; });
  proof_.spans.clear();
  for (const engine::Memory::Read &read : read_log_) {
    if (!proof_.spans.empty() && read.addr <= proof_.spans.back().addr + proof_.spans.back().len) {
      engine::Memory::Read &last = proof_.spans.back();
      last.len = std::max(last.len, read.addr + read.len - last.addr);
    } else {
      proof_.spans.push_back(read);
    }
  }
  proof_.bytes.clear();
  for (const engine::Memory::Read &span : proof_.spans) {
    const std::size_t offset = proof_.bytes.size();
    proof_.bytes.resize(offset + span.len);
    if (!load(span.addr, proof_.bytes.data() + offset, span.len)) return; // not all plain memory
  }
  proof_.config = eng_.config();
  proof_.cycles = park_cycles_;
  proof_.insns = park_insns_;
  proof_.valid = true;
}

// The step of the proven iteration the board is at: its PC and every
// register as they were there, the code and data the loop reads holding
// the bytes they held and the engine configured as it was. From such a
// step the loop runs on exactly as it did when proven: it stores nothing,
// touches no peripheral and comes round to the same state. -1: none.
int EmulatedCore::Own::proven_step() const {
  if (!proof_.valid || !same_config(eng_.config(), proof_.config)) return -1;
  int found = -1;
  for (std::size_t i = 0; i < proof_.turn.size(); ++i) {
    if (proof_.turn[i].state.r[15] == pc() && same_context(proof_.turn[i].state, eng_.state())) {
      found = static_cast<int>(i);
      break;
    }
  }
  if (found < 0) return -1;
  const std::uint8_t *held = proof_.bytes.data();
  for (const engine::Memory::Read &span : proof_.spans) {
    const std::uint8_t *now = flash_at(span.addr, span.len);
    if (now == nullptr) now = ram_at(span.addr, span.len);
    if (now == nullptr || std::memcmp(now, held, span.len) != 0) return -1;
    held += span.len;
  }
  return found;
}

// Back from an interrupt into the loop last found at a fixed point: a
// plain run (the engine's fast path, real execution, bounded by the next
// event and the run's end as any run is) of a few cycles, where the
// pending refill is paid and the loop's flash lines are fetched again;
// where it stops, the proof tells whether the loop is still at its fixed
// point, and the pace there is compared with the pace the proven iteration
// had at that step. When the pace has not settled yet (the handler evicted
// the loop's lines from the flash cache), up to two more runs of one
// iteration's cycles each.
EmulatedCore::Own::Resumed EmulatedCore::Own::resume_parked() {
  const std::uint64_t end = eng_.cycles() + budget();
  for (int run = 0; run < 3; ++run) {
    if (eng_.cycles() >= end) return Resumed::stopped;
    const std::uint64_t accesses = bus_accesses_;
    const std::uint64_t cycles =
        run == 0 ? std::min<std::uint64_t>(kFirstPaceRun, proof_.cycles) : proof_.cycles;
    const engine::Stop stop = eng_.run(std::min(cycles, end - eng_.cycles()));
    if (stop.reason != StopReason::budget) {
      on_stop(stop);
      return Resumed::stopped;
    }
    if (bus_accesses_ != accesses) return Resumed::stopped;
    const int step = proven_step();
    if (step < 0) return Resumed::unproven;
    if (same_pace(eng_.run_state(), proof_.turn[static_cast<std::size_t>(step)].pace)) {
      return Resumed::parked;
    }
  }
  return Resumed::unproven;
}

// At the head of a polling loop at a fixed point: the iterations that end
// before the next event (or the run's end) could change nothing, so they
// retire without being run: their cycles and instructions are counted as
// if they had. The events then due happen, and so on until an interrupt is
// due. What is left up to the event runs for real, so the interrupt is
// taken on the cycle and at the instruction where spinning would have
// taken it, with the same counts.
void EmulatedCore::Own::skip_iterations() {
  Scheduler &s = chip_.sched;
  const Time period = std::max<Time>(chip_.rcc.hclk_period(), 1);
  for (;;) {
    apply();
    if (next_exception() != 0) return;
    const Time limit = std::min(s.next(), deadline_);
    if (s.now() >= limit) return;
    const std::uint64_t n = (limit - s.now()) / (park_cycles_ * period);
    if (n == 0) return;
    engine::Engine::RunState r = eng_.run_state();
    const bool after_load = r.load_retired_at == r.icount;
    r.cycles += n * park_cycles_;
    r.icount += n * park_insns_;
    if (after_load) r.load_retired_at = r.icount;
    eng_.set_run_state(r);
    stats_.skipped_instructions += n * park_insns_;
    stats_.idle_time += n * park_cycles_ * period;
    ++stats_.idle_skips;
  }
}

// Back from an interrupt into the loop last found at a fixed point: probe
// at once when the time to the next event holds the probe's two iterations
// and at least one to skip.
bool EmulatedCore::Own::probe_worth_it() const {
  return park_cycles_ != 0 && room_to_next_event() >= 3 * park_cycles_;
}

} // namespace vboard
