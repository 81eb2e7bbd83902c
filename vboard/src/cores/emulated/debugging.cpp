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
#include "core_impl.h"
#include "cycle_model.h"
#include "own/own_core.h"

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
    resume_pc_ = pc_ = prev_end_ = value & ~1U;
    prev_ = {};
    sleeping_ = false;
    return true;
  }
  set_reg(id, value);
  if (n == dreg::kXpsr || n == dreg::kControl) refresh_mode();
  if (n == dreg::kPrimask || n == dreg::kBasepri || n == dreg::kFaultmask) masks_stale_ = true;
  regs_valid_ = false; // a loop the debugger changed is not the loop it was
  return true;
}

// ====================================================================== memory

bool EmulatedCore::Impl::debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const {
  const auto len = static_cast<std::uint32_t>(out.size());
  if (len == 0 || load(addr, out.data(), len)) return true;
  // Peripheral registers, as a debugger sees them: no flag clears by looking.
  for (std::uint32_t i = 0; i < len; ++i) {
    const std::uint32_t a = addr + i;
    std::uint32_t offset = 0;
    if (chip_.bus.find(a & ~3U, offset) == nullptr) return false;
    out[i] = static_cast<std::uint8_t>(chip_.bus.peek(a & ~3U) >> (8 * (a & 3U)));
  }
  return true;
}

bool EmulatedCore::Impl::debug_write(std::uint32_t addr, std::span<const std::uint8_t> in) {
  const auto len = static_cast<std::uint32_t>(in.size());
  if (len == 0) return true;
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
  if (store(addr, in.data(), len)) return true;
  // Peripheral registers: a write does what the firmware's would.
  for (std::uint32_t i = 0; i < len; ++i) {
    std::uint32_t offset = 0;
    if (chip_.bus.find(addr + i, offset) == nullptr) return false;
  }
  bool ok = true;
  if ((len == 4 || len == 2 || len == 1) && (addr & (len - 1)) == 0) {
    std::uint32_t v = 0;
    std::memcpy(&v, in.data(), len);
    chip_.bus.write(addr, v, len, ok);
  } else {
    for (std::uint32_t i = 0; i < len && ok; ++i)
      chip_.bus.write(addr + i, in[i], 1, ok);
  }
  return ok;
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
  const bool write = type == UC_MEM_WRITE;
  WatchKind seen = WatchKind::access;
  for (const auto &w : core.debug_.watches)
    if (addr >= w.address && addr < std::uint64_t{w.address} + w.length &&
        (w.kind == WatchKind::access || (w.kind == WatchKind::write) == write))
      seen = w.kind;
  core.debug_.stop = {StopCause::watchpoint, static_cast<std::uint32_t>(addr), seen};
  core.debug_.stop_at_next_block = true;
  core.debug_.at_blocks = true;
  core.budget_ = 0;
  return true;
}

// At a block boundary, before the block at `addr` runs: true when the run
// stops here for the debugger.
bool EmulatedCore::Impl::debug_block(std::uint32_t addr) {
  StopCause cause = StopCause::watchpoint;
  if (!debug_.stop_at_next_block) {
    if (debug_.step_from == EmulatedDebugState::kNoAddress) return false;
    if (!debug_.step_ran && addr == debug_.step_from) return false; // the step starts here
    cause = StopCause::step;
  }
  charge_previous(addr != prev_end_ ? EmulatedCore::kBranchRefillCycles : 0U);
  halt_for_debugger(addr, cause);
  return true;
}

// Stops the run before the instruction at `addr`. The instructions of the
// current block before it have run: they are charged.
void EmulatedCore::Impl::halt_for_debugger(std::uint32_t addr, StopCause cause) {
  if (prev_.insns != 0 && addr > prev_.addr && addr - prev_.addr < 0x1000) {
    const BlockInfo part = decode(prev_.addr, addr - prev_.addr);
    prev_.cost = part.cycles;
    prev_.insns = part.insns;
    charge_previous(0U);
  }
  debug_.stop_at_next_block = false;
  debug_.at_blocks = debug_.step_from != EmulatedDebugState::kNoAddress;
  if (cause != StopCause::watchpoint) debug_.stop = {cause};
  debug_.halted = true;
  stop_at(addr);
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
    debug_.at_blocks = true;
    uc_hook_add(uc_, &debug_.step_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::hook_step),
                this, 1, 0);
    uc_ctl_remove_cache(uc_, resume_pc_, resume_pc_ + 2);
  }
  run_until(deadline);
  if (step) {
    uc_hook_del(uc_, debug_.step_hook);
    debug_.step_from = EmulatedDebugState::kNoAddress;
    debug_.at_blocks = debug_.stop_at_next_block;
  }
  debug_.pass_once = EmulatedDebugState::kNoAddress;
  const DebugStop stop = debug_.halted ? debug_.stop : DebugStop{};
  debug_.halted = false;
  return stop;
}

void EmulatedCore::Impl::debug_reset() {
  Scs &scs = chip_.scs;
  for (int e = 1; e < Scs::kExceptions; ++e)
    if (scs.active(e)) scs.deactivate(e);
  for (const int id : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK})
    set_reg(id, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFU);
  sleeping_ = lockup_ = parked_ = false;
  loop_head_ = 0;
  regs_valid_ = iter_clean_ = false;
  masks_stale_ = true;
  prev_ = {};
  debug_.stop_at_next_block = debug_.at_blocks = false;
  power_on();
}

// ====================================================================== EmulatedCore

// Each call goes to the back-end the core was made with.
Time EmulatedCore::now() const { return own_ ? own_->chip_.sched.now() : impl_->chip_.sched.now(); }
bool EmulatedCore::read_register(unsigned n, std::uint32_t &value) const {
  return own_ ? own_->debug_read_register(n, value) : impl_->debug_read_register(n, value);
}
bool EmulatedCore::write_register(unsigned n, std::uint32_t value) {
  return own_ ? own_->debug_write_register(n, value) : impl_->debug_write_register(n, value);
}
bool EmulatedCore::read_bytes(std::uint32_t address, std::span<std::uint8_t> out) const {
  return own_ ? own_->debug_read(address, out) : impl_->debug_read(address, out);
}
bool EmulatedCore::write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) {
  return own_ ? own_->debug_write(address, in) : impl_->debug_write(address, in);
}
bool EmulatedCore::insert_breakpoint(std::uint32_t address) {
  return own_ ? own_->set_breakpoint(address, true) : impl_->set_breakpoint(address, true);
}
bool EmulatedCore::remove_breakpoint(std::uint32_t address) {
  return own_ ? own_->set_breakpoint(address, false) : impl_->set_breakpoint(address, false);
}
bool EmulatedCore::insert_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return own_ ? own_->set_watchpoint(address, length, kind, true)
              : impl_->set_watchpoint(address, length, kind, true);
}
bool EmulatedCore::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return own_ ? own_->set_watchpoint(address, length, kind, false)
              : impl_->set_watchpoint(address, length, kind, false);
}
DebugStop EmulatedCore::resume(Time deadline, bool step) {
  return own_ ? own_->debug_resume(deadline, step) : impl_->debug_resume(deadline, step);
}
void EmulatedCore::reset() {
  if (own_)
    own_->debug_reset();
  else
    impl_->debug_reset();
}

} // namespace vboard
