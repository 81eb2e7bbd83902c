// The native core: the firmware compiled for the PC, loaded as a private
// copy of a shared object and run on its own stack (a fiber). Every register
// access of the firmware comes here through the register seam; time moves
// with those accesses and interrupts are taken between them as nested calls.
#pragma once

#include "vboard/core.h"
#include "vboard/scheduler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vboard {

class NativeCore final : public Core {
public:
  NativeCore(Chip &chip, const std::string &shared_object);
  ~NativeCore() override;
  NativeCore(const NativeCore &) = delete;
  NativeCore &operator=(const NativeCore &) = delete;

  void run_until(Time t) override;
  RunState state() const override;
  std::optional<Symbol> symbol(std::string_view name) const override;
  std::uint32_t read_memory(std::uint64_t address, unsigned size) const override;
  void write_memory(std::uint64_t address, std::uint32_t value, unsigned size) override;
  void inject_bus_fault() override { fault_at_next_access(); }
  // The fiber's context and the used part of its stack, the firmware's
  // writable memory (.data and .bss) and the core's own flags.
  std::shared_ptr<const CoreState> save_state() const override;
  void restore_state(const CoreState &state) override;

  // Cost model, in core clock cycles. The firmware's own code costs nothing
  // here, so an access is charged with the code around it, as the emulated
  // core's cycle model measures it (docs/performance.md): a control pass
  // with the pedal released is 442 cycles of its own for 18 accesses (24.6
  // each); the ADC handler 80.7 cycles between entry and return for 4 (20.2
  // each; handlers test and clear flags, with little code between).
  static constexpr unsigned kAccessCycles = 25;        // in thread mode
  static constexpr unsigned kHandlerAccessCycles = 20; // in a handler
  static constexpr unsigned kEntryCycles = 12;         // exception entry
  static constexpr unsigned kReturnCycles = 10;        // exception return
  static constexpr unsigned kIdleMinCycles = 4;        // one pass of a waiting loop

  // Calls `fn` on the firmware's behalf outside the run: register accesses
  // reach the models, but time stands still and no interrupt is taken.
  template <typename F> void call_direct(F &&fn) {
    const bool was = direct_;
    direct_ = true;
    set_step();
    fn();
    direct_ = was;
    set_step();
  }

  struct Fiber;  // the firmware's own stack
  struct Blocks; // the register seam's block table and its handlers (native_blocks.cpp)
  struct Range {
    std::uintptr_t lo;
    std::size_t size;
  };

private:
  friend struct Blocks;
  // Time for one register access. While nothing is due (no event, no
  // pending exception or fault, not the end of the run) this is one add
  // and one compare; the rest is out of line.
  void after_access() {
    const Time t = sched_.now() + step_;
    if (t < sched_.horizon()) [[likely]]
      sched_.step_to(t);
    else
      attend(t);
  }
  void attend(Time t);
  void wire_blocks(void *table); // fills in the firmware's block table
  void retime();                 // the core clock changed (or a snapshot was restored)
  void fault_at_next_access() {
    fault_pending_ = true;
    sched_.call_attention();
  }

  static void hook_idle(void *ctx, const void *caller);
  static void hook_set_primask(void *ctx, std::uint32_t masked);
  static std::uint32_t hook_get_primask(void *ctx);

  void advance_by(Time span) { sched_.advance_to(sched_.now() + span); }
  void set_step() { step_ = direct_ ? 0 : handlers_ > 0 ? handler_step_ : thread_step_; }
  void take_exceptions();
  void bus_fault();
  void maybe_yield();
  void resolve_stops();

  Chip &chip_;
  Scheduler &sched_;
  Time step_ = 0; // an access, in board time at the current core clock; 0 in a direct call
  // The same costs in board time at the current core clock, worked out when
  // it changes: an access in thread mode and in a handler, an exception's
  // entry and return, one pass of a waiting loop.
  Time thread_step_ = 0, handler_step_ = 0, entry_time_ = 0, return_time_ = 0, idle_min_ = 0;
  int handlers_ = 0; // handlers under way (nested)
  void *dl_ = nullptr;
  int fd_ = -1; // the private copy's file, open while it is loaded
  const std::uintptr_t *vectors_ = nullptr;
  std::unique_ptr<Fiber> fiber_;
  bool direct_ = false;
  bool fault_pending_ = false;
  const void *idle_caller_ = nullptr;
  struct StopRange {
    std::uintptr_t lo, hi;
    RunState state;
  };
  std::vector<StopRange> stops_;
  std::vector<Range> data_; // the firmware's writable memory, where it is loaded

  static std::vector<Range> writable_data(const std::string &file, void *handle);
  class State;
};

} // namespace vboard
