// What the emulated core keeps for a debugger (debugging.cpp): its
// breakpoints and watchpoints as emulator hooks, and how the current run
// should stop. Plain values; nothing here costs the run loop more than a
// flag test per block while no debugger asks for anything.
#pragma once

#include "vboard/debug.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <vector>

namespace vboard {

struct EmulatedDebugState {
  static constexpr std::uint32_t kNoAddress = 0xFFFFFFFFU;

  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
    uc_hook hook;
  };
  std::map<std::uint32_t, uc_hook> breakpoints; // address -> its code hook
  std::vector<Watch> watches;

  // The block hook asks debug_block() first: a step or a watched access
  // may end the run at this boundary.
  bool at_blocks = false;
  // The run stops at the next block boundary (a watched access happened).
  bool stop_at_next_block = false;
  // The run has stopped for the debugger: the run loop leaves at once.
  bool halted = false;
  DebugStop stop;
  // A breakpoint at the address the run resumed from lets it go once.
  std::uint32_t pass_once = kNoAddress;
  // Stepping: the instruction to run, whether it has started, the hook.
  std::uint32_t step_from = kNoAddress;
  bool step_ran = false;
  uc_hook step_hook = 0;
  // Running to an instruction count: the run stops at the block holding
  // the instruction that would make it larger.
  static constexpr std::uint64_t kNoCount = ~std::uint64_t{0};
  std::uint64_t count_target = kNoCount;
};

} // namespace vboard
