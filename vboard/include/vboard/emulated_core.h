// The emulated core: the flashable image itself, executed instruction by
// instruction on an emulated Cortex-M4F (the instruction engine of our own)
// against the same bus, interrupt controller and event queue as the native
// core. Exception entry and return, the cycle count and the stop loops are
// the board's own work. The engine and its timing are described in
// docs/emulated-core.md and in vboard/src/cores/emulated/.
#pragma once

#include "vboard/core.h"
#include "vboard/debug.h"
#include "vboard/emulated/elf_image.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vboard {

// What the core has done since reset.
struct EmulatedStats {
  std::uint64_t instructions = 0; // executed (an IT-skipped one counts, as on the core)
  std::uint64_t cycles = 0;       // busy core cycles: instructions, stalls, entries, returns
  std::uint64_t blocks = 0;       // basic blocks run
  std::uint64_t exceptions = 0;   // exception entries, tail-chained ones included
  std::uint64_t tail_chains = 0;
  std::uint64_t late_arrivals = 0; // entries that took over another's stacking
  std::uint64_t idle_skips = 0;    // waits cut short: stop loops, fixed-point polls, sleep
  Time idle_time = 0;              // simulated time spent asleep or skipped
  // Of `instructions`: retired in the skipped iterations of a polling loop
  // at a fixed point (counted, not run; the engine back-end).
  std::uint64_t skipped_instructions = 0;
};

// Sees what the core executes, for cost reports. Called synchronously; the
// core runs slower while one is installed.
class EmulatedObserver {
public:
  virtual ~EmulatedObserver() = default;
  // A basic block that ran: its first address, instructions and cycles.
  virtual void on_block(std::uint32_t address, std::uint32_t instructions,
                        std::uint32_t cycles) = 0;
  // Exception entry (`tail_chained` when it followed a return without unstacking).
  virtual void on_entry(int exception, bool tail_chained) = 0;
  virtual void on_return(int exception) = 0;
  // A peripheral or System Control Space access, made by the block reported next.
  virtual void on_access(std::uint32_t address, bool write) = 0;
};

class EmulatedCore final : public Core, public Debuggable {
public:
  EmulatedCore(Chip &chip, const std::string &elf_path,
               EmulatedEngine engine = EmulatedEngine::environment);
  ~EmulatedCore() override;
  EmulatedCore(const EmulatedCore &) = delete;
  EmulatedCore &operator=(const EmulatedCore &) = delete;

  void run_until(Time t) override;
  RunState state() const override;
  std::optional<Symbol> symbol(std::string_view name) const override;
  std::uint32_t read_memory(std::uint64_t address, unsigned size) const override;
  void write_memory(std::uint64_t address, std::uint32_t value, unsigned size) override;
  void inject_bus_fault() override;
  // Registers, RAM, flash a debugger wrote, and the core's own bookkeeping.
  std::shared_ptr<const CoreState> save_state() const override;
  void restore_state(const CoreState &state) override;

  // The debugger's view and control (vboard/debug.h; debugging.cpp).
  Time now() const override;
  bool read_register(unsigned n, std::uint32_t &value) const override;
  bool write_register(unsigned n, std::uint32_t value) override;
  bool read_bytes(std::uint32_t address, std::span<std::uint8_t> out) const override;
  bool write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) override;
  bool insert_breakpoint(std::uint32_t address) override;
  bool remove_breakpoint(std::uint32_t address) override;
  bool insert_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  DebugStop resume(Time deadline, bool step) override;
  std::uint64_t retired() const override;
  DebugStop run_to_count(std::uint64_t count, Time deadline) override;
  void reset() override;

  const EmulatedStats &stats() const;
  const ElfImage &image() const;
  // Where the core is: the address of the block it runs or resumes at.
  std::uint32_t pc() const;
  void set_observer(EmulatedObserver *observer);

  // Cycle model constants (see docs/emulated-core.md).
  static constexpr unsigned kEntryCycles = 12;
  static constexpr unsigned kReturnCycles = 10;
  static constexpr unsigned kTailChainCycles = 6;
  static constexpr unsigned kBranchRefillCycles = 2;

  // The engine `environment` stands for: VBOARD_ENGINE=own|reference, the
  // engine of our own when unset; throws on a value that names neither.
  // The reference exists only where its library (vboard_reference, the
  // tests' fixture) is linked; elsewhere the constructor refuses it.
  static EmulatedEngine resolve(EmulatedEngine engine);
  EmulatedEngine engine() const { return own_ ? EmulatedEngine::own : EmulatedEngine::reference; }

  class Own;       // the engine of our own (cores/emulated/own/): what the core runs
  class Reference; // the reference back-end's face (cores/emulated/reference_backend.h)
  class Impl;      // its inside, on Unicorn: linked into test builds only

private:
  std::unique_ptr<Own> own_;
  std::unique_ptr<Reference> ref_;
};

} // namespace vboard
