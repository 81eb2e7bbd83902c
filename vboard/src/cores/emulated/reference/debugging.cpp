// The emulated core's debugging interface (vboard/debug.h): registers and
// memory as the core and the bus hold them, breakpoints and watchpoints on
// the emulator's hooks, and runs that stop where the debugger asks.
//
// Breakpoints. The emulator translates code a basic block at a time and
// calls a code hook only from blocks translated while the hook existed, so
// each breakpoint is a code hook over its one address, and the translations
// holding that address are dropped when it comes and when it goes. Other
// code keeps its speed: the run loop's block hook stays the only hook on
// the way of every block.
//
// Steps. A code hook over every address exists only while stepping; the
// translation holding the instruction to run is dropped, so that block is
// made again with the hook: it lets the instruction run and stops at the
// next one in the block. When the instruction ends its block, the block hook
// stops the run at the next block, whatever came between (an exception
// entered at the boundary, a return from one). Other translations stay.
//
// Watchpoints. Memory hooks over the watched bytes note the access; the core
// stops at the next block boundary, once the rest of the straight run of
// instructions holding the access has run, the way the chip's own
// watchpoints stop after the access rather than before it.
#include "../debug_access.h"
#include "core_impl.h"
#include "cycle_model.h"

#include <algorithm>
#include <cstring>

namespace vboard {

namespace {

// The emulator's register for a debugger's register number (vboard/debug.h).
int uc_register(unsigned n) {
  static constexpr int core[] = {
      UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,     UC_ARM_REG_R3,
      UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,     UC_ARM_REG_R7,
      UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,    UC_ARM_REG_R11,
      UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,     UC_ARM_REG_PC,
      UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK,
      UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
  if (n < std::size(core)) return core[n];
  if (n >= dreg::kS0 && n < dreg::kS0 + 32) return UC_ARM_REG_S0 + static_cast<int>(n - dreg::kS0);
  if (n == dreg::kFpscr) return UC_ARM_REG_FPSCR;
  return -1;
}

} // namespace

// ====================================================================== registers

bool EmulatedCore::Impl::debug_read_register(unsigned n, std::uint32_t &value) {
  if (!started_) power_on(); // the debugger sees the core as reset leaves it
  const int id = uc_register(n);
  if (id < 0) return false;
  // Between runs the core is where it resumes; the emulator's own PC may
  // still point into a block it left.
  value = n == dreg::kPc ? resume_pc_ : reg(id);
  return true;
}

bool EmulatedCore::Impl::debug_write_register(unsigned n, std::uint32_t value) {
  if (!started_) power_on();
  const int id = uc_register(n);
  if (id < 0) return false;
  if (n == dreg::kPc) {
    settle_inside();
    refresh_at_blocks();
    resume_pc_ = pc_ = prev_end_ = value & ~1U;
    prev_ = {};
    sleeping_ = false;
    return true;
  }
  touched();
  set_reg(id, value);
  if (n == dreg::kXpsr || n == dreg::kControl) refresh_mode();
  if (n == dreg::kPrimask || n == dreg::kBasepri || n == dreg::kFaultmask) masks_stale_ = true;
  regs_valid_ = false; // a loop the debugger changed is not the loop it was
  return true;
}

// ====================================================================== memory

bool EmulatedCore::Impl::debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const {
  const auto len = static_cast<std::uint32_t>(out.size());
  return len == 0 || load(addr, out.data(), len) || debug_access::peek(chip_.bus, addr, out);
}

bool EmulatedCore::Impl::debug_write(std::uint32_t addr, std::span<const std::uint8_t> in) {
  const auto len = static_cast<std::uint32_t>(in.size());
  if (len == 0) return true;
  touched();
  if (std::uint8_t *p = flash_at(addr, len)) {
    // Code may change: the emulator's translations and the decoded blocks go.
    std::memcpy(p, in.data(), len);
    const std::uint32_t off = addr & (kFlashSize - 1);
    uc_ctl_remove_cache(uc_, kFlashBase + off, kFlashBase + off + len);
    uc_ctl_remove_cache(uc_, off, off + len);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    other_blocks_.clear();
    return true;
  }
  return store(addr, in.data(), len) || debug_access::poke(chip_.bus, addr, in);
}

// ====================================================================== points

bool EmulatedCore::Impl::set_breakpoint(std::uint32_t addr, bool on) {
  addr &= ~1U;
  const auto it = debug_.breakpoints.find(addr);
  if (on) {
    if (it != debug_.breakpoints.end()) return true;
    if (!executable(addr)) return false;
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::hook_breakpoint), this,
                    addr, addr) != UC_ERR_OK)
      return false;
    debug_.breakpoints.emplace(addr, h);
  } else {
    if (it == debug_.breakpoints.end()) return false;
    uc_hook_del(uc_, it->second);
    debug_.breakpoints.erase(it);
  }
  // The block holding the address is translated again, with or without it.
  uc_ctl_remove_cache(uc_, addr, addr + 2);
  return true;
}

bool EmulatedCore::Impl::set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind,
                                        bool on) {
  auto &ws = debug_.watches;
  const auto it = std::find_if(ws.begin(), ws.end(), [&](const auto &w) {
    return w.address == addr && w.length == len && w.kind == kind;
  });
  if (!on) {
    if (it == ws.end()) return false;
    uc_hook_del(uc_, it->hook);
    ws.erase(it);
    return true;
  }
  if (it != ws.end()) return true;
  if (len == 0) return false;
  const int types = kind == WatchKind::write  ? UC_HOOK_MEM_WRITE
                    : kind == WatchKind::read ? UC_HOOK_MEM_READ
                                              : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  uc_hook h = 0;
  if (uc_hook_add(uc_, &h, types, reinterpret_cast<void *>(&Impl::hook_watch), this, addr,
                  std::uint64_t{addr} + len - 1) != UC_ERR_OK)
    return false;
  ws.push_back({addr, len, kind, h});
  return true;
}

// ====================================================================== hooks

void EmulatedCore::Impl::hook_breakpoint(uc_engine *, std::uint64_t addr, std::uint32_t,
                                         void *self) {
  auto &core = *static_cast<Impl *>(self);
  const auto a = static_cast<std::uint32_t>(addr);
  if (core.debug_.halted) return;
  if (a == core.debug_.pass_once) {
    core.debug_.pass_once = EmulatedDebugState::kNoAddress;
    return;
  }
  core.halt_for_debugger(a, StopCause::breakpoint);
}

void EmulatedCore::Impl::hook_step(uc_engine *, std::uint64_t addr, std::uint32_t, void *self) {
  auto &core = *static_cast<Impl *>(self);
  const auto a = static_cast<std::uint32_t>(addr);
  if (core.debug_.halted) return;
  if (!core.debug_.step_ran && a == core.debug_.step_from) {
    core.debug_.step_ran = true; // the one instruction to run
    return;
  }
  core.halt_for_debugger(a, StopCause::step);
}

bool EmulatedCore::Impl::hook_watch(uc_engine *, uc_mem_type type, std::uint64_t addr, int,
                                    std::int64_t, void *self) {
  auto &core = *static_cast<Impl *>(self);
  if (core.debug_.stop_at_next_block || core.debug_.halted) return true;
  const WatchKind seen = debug_access::kind_at(core.debug_.watches, addr, type == UC_MEM_WRITE);
  core.debug_.stop = {StopCause::watchpoint, static_cast<std::uint32_t>(addr), seen};
  core.debug_.stop_at_next_block = true;
  core.debug_.at_blocks = true;
  core.budget_ = 0;
  return true;
}

// At a block boundary, once the block at `addr` is charged and set to run
// (its interrupts taken, which made it another block): true when the run
// stops here for the debugger.
bool EmulatedCore::Impl::debug_block(std::uint32_t addr) {
  if (stop_requested_ || prev_.insns == 0 || prev_.addr != addr) return false;
  StopCause cause = StopCause::watchpoint;
  if (!debug_.stop_at_next_block) {
    const bool counted = debug_.count_target != EmulatedDebugState::kNoCount &&
                         stats_.instructions + prev_.insns > debug_.count_target;
    const bool stepped = debug_.step_from != EmulatedDebugState::kNoAddress &&
                         (debug_.step_ran || addr != debug_.step_from);
    if (!counted && !stepped) return false;
    cause = StopCause::step;
  }
  halt_for_debugger(addr, cause);
  return true;
}

// Stops the run before the instruction at `addr`. The block holding it stays
// pending, uncharged: the instructions before `addr` are counted as retired,
// and the rest of the block runs on resume as part of the same block (same
// cycles, same budget, same loop detection), so a halt leaves no trace in
// the run that follows.
void EmulatedCore::Impl::halt_for_debugger(std::uint32_t addr, StopCause cause) {
  inside_ = {};
  if (prev_.insns != 0 && addr >= prev_.addr && addr - prev_.addr < 0x1000) {
    inside_.active = true;
    inside_.block = prev_;
    inside_.at = addr;
    inside_.end = prev_end_;
    inside_.done = addr == prev_.addr ? 0U : decode(prev_.addr, addr - prev_.addr).insns;
    inside_.budget = budget_ > acc_ ? budget_ - acc_ : 0U;
    inside_.masks_stale = masks_stale_;
    inside_.regs_valid = regs_valid_;
    inside_.iter_clean = iter_clean_;
    inside_.parked = parked_;
  }
  // A step that made a watched access reports the watchpoint.
  const bool watched = debug_.stop_at_next_block;
  debug_.stop_at_next_block = false;
  if (cause == StopCause::watchpoint || (cause == StopCause::step && watched))
    debug_.stop.cause = StopCause::watchpoint;
  else
    debug_.stop = {cause};
  debug_.halted = true;
  stop_at(addr);
  refresh_at_blocks();
}

// The first block after a halt inside a block, when it starts where the
// core stood: the pending block goes on. False when the core resumes
// elsewhere (the halted block is then settled as it ran).
bool EmulatedCore::Impl::continue_inside(std::uint32_t addr, std::uint32_t size) {
  if (addr != inside_.at) {
    settle_inside();
    refresh_at_blocks();
    return false;
  }
  const Inside in = inside_;
  inside_ = {};
  refresh_at_blocks();
  prev_ = in.block;
  pc_ = in.block.addr;
  prev_end_ = addr + size;
  if (in.pristine) {
    // What the resume reset: as it was when the core stopped here.
    masks_stale_ = in.masks_stale;
    regs_valid_ = in.regs_valid;
    iter_clean_ = in.iter_clean;
    parked_ = in.parked;
    rebudget();
    budget_ = std::min<std::uint64_t>(budget_, in.budget);
    if (chip_.scs.exception_to_take() != 0) budget_ = 0;
  }
  // A step from here runs on; a count or a step that ends in this block
  // stops it again at once.
  if (debug_.at_blocks && !stop_requested_) {
    const bool counted = debug_.count_target != EmulatedDebugState::kNoCount &&
                         stats_.instructions + prev_.insns > debug_.count_target;
    if (counted && debug_.step_from == EmulatedDebugState::kNoAddress)
      halt_for_debugger(addr, StopCause::step);
  }
  return true;
}

// The core does not resume where it halted inside a block (the debugger
// moved the PC, reset it, or the run ended): the part that ran is charged
// as a block of its own.
void EmulatedCore::Impl::settle_inside() {
  if (!inside_.active) return;
  const Inside in = inside_;
  inside_ = {};
  if (in.done == 0) return;
  const BlockInfo part = decode(in.block.addr, in.at - in.block.addr);
  prev_ = {part.cycles, part.insns, in.block.addr};
  charge_previous(0U);
  prev_end_ = in.at;
}

void EmulatedCore::Impl::refresh_at_blocks() {
  debug_.at_blocks = debug_.stop_at_next_block || inside_.active ||
                     debug_.step_from != EmulatedDebugState::kNoAddress ||
                     debug_.count_target != EmulatedDebugState::kNoCount;
}

// ====================================================================== runs

DebugStop EmulatedCore::Impl::debug_resume(Time deadline, bool step) {
  if (!started_) power_on();
  debug_.halted = false;
  debug_.stop = {};
  debug_.pass_once =
      debug_.breakpoints.contains(resume_pc_) ? resume_pc_ : EmulatedDebugState::kNoAddress;
  if (step) {
    debug_.step_from = resume_pc_;
    debug_.step_ran = false;
    uc_hook_add(uc_, &debug_.step_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::hook_step),
                this, 1, 0);
    uc_ctl_remove_cache(uc_, resume_pc_, resume_pc_ + 2);
  }
  refresh_at_blocks();
  run_until(deadline);
  bool stepped = false;
  if (step) {
    uc_hook_del(uc_, debug_.step_hook);
    stepped = debug_.step_ran;
    debug_.step_from = EmulatedDebugState::kNoAddress;
  }
  refresh_at_blocks();
  debug_.pass_once = EmulatedDebugState::kNoAddress;
  DebugStop stop = debug_.halted ? debug_.stop : DebugStop{};
  // The deadline came at the boundary after the stepped instruction: the
  // step is done all the same.
  if (!debug_.halted && stepped) stop = {StopCause::step};
  debug_.halted = false;
  return stop;
}

DebugStop EmulatedCore::Impl::debug_run_to(std::uint64_t count, Time deadline) {
  if (!started_) power_on();
  if (retired() >= count) return {StopCause::step};
  // Blocks first, to the one holding the instruction; then one at a time.
  debug_.count_target = count;
  DebugStop stop = debug_resume(deadline, false);
  debug_.count_target = EmulatedDebugState::kNoCount;
  refresh_at_blocks();
  while (stop.cause == StopCause::step && retired() < count) {
    stop = debug_resume(deadline, true);
    // A step onto a breakpoint is a hit like any other on the way.
    if (stop.cause == StopCause::step && retired() < count &&
        debug_.breakpoints.contains(resume_pc_))
      stop.cause = StopCause::breakpoint;
  }
  return stop;
}

void EmulatedCore::Impl::debug_reset() {
  Scs &scs = chip_.scs;
  for (int e = 1; e < Scs::kExceptions; ++e)
    if (scs.active(e)) scs.deactivate(e);
  for (const int id : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK})
    set_reg(id, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFU);
  inside_ = {};
  sleeping_ = lockup_ = parked_ = false;
  loop_head_ = 0;
  regs_valid_ = iter_clean_ = false;
  masks_stale_ = true;
  prev_ = {};
  debug_.stop_at_next_block = false;
  refresh_at_blocks();
  power_on();
}

} // namespace vboard
