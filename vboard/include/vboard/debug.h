// What a debugger needs from a core: its registers, its memory by address,
// breakpoints and watchpoints, and running under control (on to a time, or
// one instruction). The gdb server speaks to a core only through this; the
// core knows nothing of the debugger's protocol or its connection.
//
// Simulated time stands still while nobody calls resume(): a halted core
// halts the whole board, so stopping never disturbs the timing of what
// follows.
//
// Reverse execution is built on two things alone, which any core offering
// this interface provides: a count of retired instructions, and a run that
// stops at a given count. The debugging session keeps snapshots and replays
// from them; the core keeps no history.
#pragma once

#include "vboard/board.h"
#include "vboard/time.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vboard {

// Register numbers of an M-profile core with the single-precision FPU, in
// the order the debugger's target description gives them.
namespace dreg {
inline constexpr unsigned kR0 = 0;
inline constexpr unsigned kSp = 13, kLr = 14, kPc = 15, kXpsr = 16;
inline constexpr unsigned kMsp = 17, kPsp = 18, kPrimask = 19, kBasepri = 20, kFaultmask = 21,
                          kControl = 22;
inline constexpr unsigned kS0 = 23; // s0..s31: 23..54
inline constexpr unsigned kFpscr = 55;
inline constexpr unsigned kCount = 56;
} // namespace dreg

enum class WatchKind { write, read, access };

enum class StopCause {
  deadline,   // ran to the time asked for
  breakpoint, // the next instruction is at a breakpoint (not executed yet)
  watchpoint, // a watched location was accessed
  step,       // one instruction done
};

struct DebugStop {
  StopCause cause = StopCause::deadline;
  std::uint32_t data_address = 0; // watchpoint: the address accessed
  WatchKind watch = WatchKind::write;
};

class Debuggable {
public:
  virtual ~Debuggable() = default;

  virtual Time now() const = 0;
  // Where the firmware is: running, or in one of its stop loops.
  virtual RunState state() const = 0;

  // Register `n` (see dreg); false for a number the core does not have.
  virtual bool read_register(unsigned n, std::uint32_t &value) const = 0;
  virtual bool write_register(unsigned n, std::uint32_t value) = 0;

  // Memory as the core's bus sees it: flash, RAM and peripheral registers.
  // A read is a debugger's read (no flag clears by looking); a write does
  // what a write by the firmware would. False, and nothing done, when any
  // byte of the range lies where nothing answers.
  virtual bool read_bytes(std::uint32_t address, std::span<std::uint8_t> out) const = 0;
  virtual bool write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) = 0;

  // False when the core cannot place one there (no code at that address,
  // too many of them).
  virtual bool insert_breakpoint(std::uint32_t address) = 0;
  virtual bool remove_breakpoint(std::uint32_t address) = 0;
  virtual bool insert_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;
  virtual bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;

  // Runs until simulated time `deadline`, a breakpoint or a watchpoint; with
  // `step`, one instruction at most. A breakpoint at the address the core
  // resumes from does not stop it again.
  virtual DebugStop resume(Time deadline, bool step) = 0;

  // Instructions retired since power-on: the core's position in its run.
  // It only grows; several instants may share a count (a sleep, an
  // exception entry retire nothing).
  virtual std::uint64_t retired() const = 0;
  // Runs like resume(deadline, false) and also stops, with cause `step`, at
  // the first instant retired() equals `count` (before the next instruction
  // runs; an exception due at that boundary is entered first). Returns at
  // once when retired() >= count already. Instructions an IT block skips
  // retire with the instruction before them: a count among them has no
  // instant of its own, and the run stops just after them.
  //
  // The contract that makes replay work: a stop for the debugger (a
  // breakpoint, a watchpoint, a step, a count) leaves no trace in the run;
  // resumed, the core goes on exactly as if it had not stopped, so runs from
  // one snapshot with the same stimuli and the same deadlines retire the
  // same instructions whatever the debugger halted in between. (A deadline
  // may leave a trace; a replay therefore stops at the same deadlines.)
  virtual DebugStop run_to_count(std::uint64_t count, Time deadline) = 0;

  // The core starts again from the reset vector: SP and PC from the vector
  // table, registers and exception state as after reset. The peripherals
  // and RAM keep what they hold (the firmware sets them up again).
  virtual void reset() = 0;
};

} // namespace vboard
