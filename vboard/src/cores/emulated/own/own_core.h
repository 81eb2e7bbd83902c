// The emulated core's second back-end: the image runs on the instruction
// engine of our own (../engine/), with the board's exception logic inside
// its loop. The engine executes and prices instructions against the
// board's buffers and bus; this back-end turns its stops into what the
// board does: time given to the event queue, exceptions taken, returned
// from and chained, faults recorded and escalated, sleep, stop loops, the
// debugger's points and steps, snapshots. Each concern lives in its own
// file: setup.cpp (memory, power-on), run_loop.cpp (time, the engine's
// stops, the bus hook), exceptions.cpp, waiting.cpp, debugging.cpp,
// snapshot.cpp. docs/emulated-core.md describes how they fit.
#pragma once

#include "../engine/engine.h"
#include "../memory_layout.h"
#include "../stop_ranges.h"
#include "vboard/chip.h"
#include "vboard/emulated_core.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vboard {

class EmulatedCore::Own : public emulated::MemoryLayout {
public:
  static constexpr unsigned kLazyStackCycles = 18;
  // Longest run of the engine between two looks at the event queue.
  static constexpr std::uint64_t kMaxSliceCycles = 512;
  static constexpr std::uint32_t kNoAddress = 0xFFFFFFFFU;
  // Writes that change what the engine is configured with: the System
  // Control Space, and RCC and the flash interface (0x40023800-0x40023FFF).
  static constexpr std::uint32_t kScsBase = 0xE000E000U;
  static constexpr std::uint32_t kRccBase = 0x40023800U, kRccFlashSize = 0x800U;
  // Longest polling-loop iteration a probe looks for (it may run two
  // iterations: one to bring the flash fetch state to the loop's own), and
  // the least room (cycles to the next event) worth probing in.
  static constexpr unsigned kProbeInstructions = 32;
  static constexpr std::uint64_t kProbeRoomCycles = 256;
  // Back in a parked loop: the first plain run's cycles (the pace is
  // often the loop's own again after the first fetches).
  static constexpr std::uint64_t kFirstPaceRun = 6;

  Own(Chip &chip, const std::string &path);
  Own(const Own &) = delete;
  Own &operator=(const Own &) = delete;

  void run_until(Time t);
  RunState state() const;
  std::uint32_t pc() const { return eng_.state().r[15]; }
  const EmulatedStats &stats() const { return stats_; }

  // Memory as the core sees it (flash, both RAMs); false where nothing is.
  bool load(std::uint32_t addr, void *out, std::uint32_t len) const;
  // A write by a debugger or the board: RAM or flash, decodes dropped.
  bool store(std::uint32_t addr, const void *in, std::uint32_t len);
  void inject_bus_fault() {
    fault_injected_ = true;
    eng_.request_stop();
  }
  std::shared_ptr<const CoreState> save_state() const;
  void restore_state(const CoreState &state);

  // --- the debugger's view and control (debugging.cpp)
  bool debug_read_register(unsigned n, std::uint32_t &value);
  bool debug_write_register(unsigned n, std::uint32_t value);
  bool debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const;
  bool debug_write(std::uint32_t addr, std::span<const std::uint8_t> in);
  bool set_breakpoint(std::uint32_t addr, bool on);
  bool set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind, bool on);
  DebugStop debug_resume(Time deadline, bool step);
  // Runs to an exact retired-instruction count (run_to_count.cpp).
  DebugStop debug_run_to(std::uint64_t count, Time deadline);
  void debug_reset();

  Chip &chip_;
  ElfImage image_;
  EmulatedObserver *observer_ = nullptr;

private:
  // --- set-up (setup.cpp)
  void load_flash();
  void power_on();
  std::uint8_t *ram_at(std::uint32_t addr, std::uint32_t len);
  const std::uint8_t *ram_at(std::uint32_t addr, std::uint32_t len) const;
  const std::uint8_t *flash_at(std::uint32_t addr, std::uint32_t len) const;
  bool in_stop_range(std::uint32_t pc) const;

  // --- time and the engine's stops (run_loop.cpp)
  void apply();
  std::uint64_t budget() const;
  std::uint64_t room_to_next_event() const;
  void configure();
  void on_stop(const engine::Stop &s);
  void observe(std::uint32_t from, std::uint32_t next, std::uint64_t insns, std::uint64_t cycles);
  void end_block();
  static void bus_before(void *self);
  static void bus_after(void *self, std::uint32_t addr, bool write);

  // --- exceptions (exceptions.cpp)
  void sync_masks();
  int next_exception() const;
  bool wake_pending();
  std::uint32_t vector_of(int e, bool &ok) const;
  bool enter_exception(int e);
  int late_arrival(int e);
  void exception_return(std::uint32_t exc_return);
  void fault(engine::FaultKind kind, std::uint32_t addr);
  void escalate(std::uint32_t hfsr_bits);
  void lazy_stack_fp();

  // --- waiting (waiting.cpp)
  void sleep();
  void idle();
  bool in_self_loop();
  struct Probe {
    std::uint32_t head;     // where the iteration starts and must come back
    std::uint64_t end;      // engine cycles at which a run would stop
    std::uint64_t accesses; // peripheral accesses before the probe
  };
  bool probe_fixed_point(bool at_once);
  bool probe_iteration(const Probe &probe);
  void note_proof();
  enum class Resumed : std::uint8_t { parked, unproven, stopped };
  Resumed resume_parked();
  int proven_step() const;
  void skip_iterations();
  bool probe_worth_it() const;
  void park_at_loop_head();

  // --- debugging (debugging.cpp)
  bool halt_due();
  void push_watches();

  engine::Engine eng_;
  std::vector<std::uint8_t> flash_, sram_, ccm_;

  // The proof that the polling loop last found at a fixed point still is
  // one (waiting.cpp): the states and the pace before each instruction of
  // one steady iteration, and the code and data it read (merged ranges and
  // their bytes) under the configuration it ran with. It is derived, not
  // run state: everything it claims is checked against the board before
  // it is used, so a snapshot leaves it out.
  struct TurnStep {
    engine::CpuState state;
    engine::Engine::RunState pace;
  };
  struct Proof {
    std::vector<TurnStep> turn;
    std::vector<engine::Memory::Read> spans;
    std::vector<std::uint8_t> bytes;
    engine::SystemConfig config;
    std::uint64_t cycles = 0, insns = 0;
    bool valid = false;
  };
  Proof proof_;
  std::vector<TurnStep> turn_;                 // the iteration a probe runs
  std::vector<engine::Memory::Read> read_log_; // what it reads
  StopRanges stops_;
  EmulatedStats stats_;

  // Run state; a snapshot saves all of it (snapshot.cpp).
  struct Book {
    std::uint64_t applied = 0; // engine cycles already given to the event queue
    Time deadline = 0;
    bool started = false, sleeping = false, lockup = false, fault_injected = false;
    bool config_stale = true;
    bool flash_written = false;
    // FP registers owed to the frame at lazy_fp_address (lazy stacking).
    bool lazy_fp = false;
    std::uint32_t lazy_fp_address = 0;
    std::uint32_t basepri = 0;
    // Fixed-point probes: due after a run that used its budget; failures in
    // a row, and budget stops to let pass before the next probe.
    bool probe_due = false;
    unsigned probe_failures = 0, probe_backoff = 0;
    // The last polling loop found at a fixed point (the addresses its
    // iteration ran through, its cycles and instructions): an exception
    // return into it probes again at once (parking across the interrupt).
    std::uint32_t park_lo = 0, park_hi = 0;
    std::uint64_t park_cycles = 0, park_insns = 0;
    bool probe_now = false;
    // A probe was due in thread mode when an interrupt came: due again on
    // the return to thread mode.
    bool resume_probe = false;
    std::uint64_t bus_accesses = 0;
  };
  Book book_;
  std::uint64_t &applied_ = book_.applied;
  Time &deadline_ = book_.deadline;
  bool &started_ = book_.started, &sleeping_ = book_.sleeping, &lockup_ = book_.lockup;
  bool &fault_injected_ = book_.fault_injected, &config_stale_ = book_.config_stale;
  bool &flash_written_ = book_.flash_written, &lazy_fp_ = book_.lazy_fp;
  std::uint32_t &lazy_fp_address_ = book_.lazy_fp_address, &basepri_ = book_.basepri;
  bool &probe_due_ = book_.probe_due;
  unsigned &probe_failures_ = book_.probe_failures, &probe_backoff_ = book_.probe_backoff;
  std::uint32_t &park_lo_ = book_.park_lo, &park_hi_ = book_.park_hi;
  std::uint64_t &park_cycles_ = book_.park_cycles, &park_insns_ = book_.park_insns;
  bool &probe_now_ = book_.probe_now, &resume_probe_ = book_.resume_probe;
  std::uint64_t &bus_accesses_ = book_.bus_accesses;

  // The debugger's points and the current run's stop.
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
  };
  std::set<std::uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  bool stepping_ = false, step_done_ = false, halted_ = false;
  std::uint32_t pass_once_ = kNoAddress;
  DebugStop stop_;
  // The basic block the observer is shown next.
  struct ObservedBlock {
    std::uint32_t start = 0, insns = 0, cycles = 0;
    bool open = false;
  };
  ObservedBlock block_;
  // The next event as it was before the peripheral access under way.
  Time next_before_access_ = 0;

  class SavedState;
};

} // namespace vboard
