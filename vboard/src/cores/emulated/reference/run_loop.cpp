// The run loop: the emulator runs until the board stops it; between two
// basic blocks (hook_block) the board charges time, runs the event queue,
// takes interrupts and faults, and looks for loops it may skip. Peripheral
// and System Control Space accesses reach the bus through the MMIO hooks.
#include "cycle_model.h"

namespace vboard {

// ====================================================================== run

void EmulatedCore::Impl::run_until(Time t) {
  deadline_ = t;
  if (!started_) power_on();
  while (!lockup_ && !debug_.halted && chip_.sched.now() < deadline_) {
    if (sleeping_) {
      sleep();
      continue;
    }
    stop_requested_ = false;
    budget_ = 0; // the first block looks at the queue and the NVIC
    masks_stale_ = true;
    regs_valid_ = false;
    iter_clean_ = false;
    parked_ = false;
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1U, kRunForever, 0, 0);
    if (stop_requested_) continue;
    charge_previous(0);
    if (err == UC_ERR_OK) {
      // Nobody asked for this stop: the core executed WFI.
      resume_pc_ = reg(UC_ARM_REG_PC) & ~1U;
      pc_ = prev_end_ = resume_pc_;
      sleeping_ = true;
    } else {
      // An access to unmapped memory, a write to flash, an undefined
      // instruction: the emulator stopped at the block (or instruction).
      fault(reg(UC_ARM_REG_PC) & ~1U, false);
    }
  }
  apply();
  // Locked up: nothing executes, the peripherals go on.
  if (lockup_ && !debug_.halted && chip_.sched.now() < deadline_) chip_.sched.advance_to(deadline_);
}

void EmulatedCore::Impl::stop_at(std::uint32_t addr) {
  drop_current(addr);
  resume_pc_ = addr;
  pc_ = addr;
  stop_requested_ = true;
  uc_emu_stop(uc_);
}

// ====================================================================== hooks

void EmulatedCore::Impl::hook_block(uc_engine *, std::uint64_t addr, std::uint32_t size,
                                    void *self) {
  static_cast<Impl *>(self)->on_block(static_cast<std::uint32_t>(addr), size);
}

// The common case, kept free of calls other than tail calls so that it
// saves no registers: a block of the image's flash already decoded, no
// debugger, no observer, nothing due. Anything else goes the full way.
void EmulatedCore::Impl::on_block(std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t idx = (addr - kFlashBase) / 2;
  if (debug_.at_blocks || observer_ != nullptr || idx >= flash_block_count_ ||
      flash_blocks_[idx].size != size) [[unlikely]]
    return on_block_full(addr, size);
  BlockInfo &b = flash_blocks_[idx];
  const bool branched = addr != prev_end_;
  // The block that ran just before this one (0 after an entry, a return or
  // a resume, when there is none).
  const bool ran = prev_.insns != 0;
  const std::uint32_t from = ran ? prev_.addr : 0U;
  if (ran) {
    acc_ += prev_.cost + (branched ? b.refill : 0U);
    stats_.instructions += prev_.insns;
    ++stats_.blocks;
  }
  prev_ = {b.cycles + fetch_stalls(b, branched), b.insns, addr};
  pc_ = addr;
  prev_end_ = addr + size;
  const std::uint32_t flags = b.flags;
  if (acc_ >= budget_ || (flags & (kInStopLoop | thumb::kFpu | thumb::kMaskWrite)) != 0 ||
      addr == loop_head_ || (addr <= from && since_head_ >= kHeadPatience)) [[unlikely]]
    return after_charge(addr, b, from);
  if (addr <= from) ++since_head_;
  if (flags & kUnclean) iter_clean_ = false;
}

void EmulatedCore::Impl::on_block_full(std::uint32_t addr, std::uint32_t size) {
  if (inside_.active) [[unlikely]] {
    if (continue_inside(addr, size)) return;
  }
  const BlockInfo &b = block_info(addr, size);
  const bool branched = addr != prev_end_;
  const std::uint32_t from = prev_.insns != 0 ? prev_.addr : 0U;
  charge_previous(branched ? b.refill : 0U);
  prev_ = {b.cycles + fetch_stalls(b, branched), b.insns, addr};
  pc_ = addr;
  prev_end_ = addr + size;
  after_charge(addr, b, from);
  // The debugger's stops come once the block is all set to run: charged,
  // its interrupts taken, so that stopping here changes nothing after.
  if (debug_.at_blocks) [[unlikely]]
    debug_block(addr);
}

// The rest of a block's look, once it is charged: the slow checks when due,
// the polling-loop detection, what the block's instructions may change.
void EmulatedCore::Impl::after_charge(std::uint32_t addr, const BlockInfo &b, std::uint32_t from) {
  if (acc_ >= budget_ || (b.flags & (kInStopLoop | thumb::kFpu)) != 0) {
    if (!slow_block(addr, b, from == addr)) return;
  }
  if (addr == loop_head_) {
    if (at_loop_head(addr)) return;
  } else if (addr <= from && ++since_head_ > kHeadPatience && !rejected(addr)) {
    loop_head_ = addr;
    since_head_ = 0;
    head_misses_ = 0;
    regs_valid_ = false;
    iter_clean_ = false;
  }
  if (b.flags & kUnclean) iter_clean_ = false;
  // A mask may change inside this block: look again before the next one.
  if (b.flags & thumb::kMaskWrite) {
    budget_ = 0;
    masks_stale_ = true;
  }
}

// The queue, the deadline, faults and interrupts, before block `b` runs.
// False when the block was dropped (an exception taken, or a stop).
bool EmulatedCore::Impl::slow_block(std::uint32_t addr, const BlockInfo &b, bool self_loop) {
  apply();
  refresh_flash_settings();
  sync_masks();
  if (fault_injected_) {
    fault_injected_ = false;
    fault(addr, true);
    return false;
  }
  if ((b.flags & thumb::kFpu) && (chip_.scs.cpacr() & kCpacrCp10) == 0) {
    // FPU used while CP10/CP11 are off: a usage fault, escalated.
    fault(addr, true);
    return false;
  }
  if ((b.flags & thumb::kFpu) && lazy_fp_) lazy_stack_fp();
  if (const int e = next_exception(); e != 0) {
    drop_current(addr);
    enter_exception(e, addr, true);
    return false;
  }
  if (chip_.sched.now() >= deadline_) {
    stop_at(addr);
    return false;
  }
  if ((b.flags & kInStopLoop) && self_loop) return idle(addr);
  rebudget();
  return true;
}

bool EmulatedCore::Impl::hook_invalid(uc_engine *uc, void *self) {
  auto &core = *static_cast<Impl *>(self);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  std::uint16_t hw = 0;
  core.load(pc & ~1U, &hw, 2);
  // WFE, YIELD and SEV are hints this board treats as no-ops; anything else
  // is an undefined instruction.
  return hw == 0xBF20U || hw == 0xBF10U || hw == 0xBF40U;
}

std::uint64_t EmulatedCore::Impl::mmio_read(uc_engine *, std::uint64_t off, unsigned size,
                                            void *region) {
  auto *r = static_cast<MmioRegion *>(region);
  return r->core->on_access(r->base + static_cast<std::uint32_t>(off), size, false, 0);
}

void EmulatedCore::Impl::mmio_write(uc_engine *, std::uint64_t off, unsigned size,
                                    std::uint64_t value, void *region) {
  auto *r = static_cast<MmioRegion *>(region);
  r->core->on_access(r->base + static_cast<std::uint32_t>(off), size, true,
                     static_cast<std::uint32_t>(value));
}

std::uint32_t EmulatedCore::Impl::on_access(std::uint32_t addr, unsigned size, bool write,
                                            std::uint32_t value) {
  // The bus cycles belong to the block making the access, charged with it.
  prev_.cost += access_cycles(addr);
  apply();
  bool ok = true;
  std::uint32_t v = 0;
  if (write)
    chip_.bus.write(addr, value, size, ok);
  else
    v = chip_.bus.read(addr, size, ok);
  iter_clean_ = false;
  // The access may have pended an interrupt, moved the next event or (RCC,
  // FLASH) changed the clock or the wait states: look before the next block
  // when it matters.
  if (!ok) {
    fault_injected_ = true;
    budget_ = 0;
  } else if (write && (addr & ~0x7FFU) == (Rcc::kBase & ~0x7FFU)) {
    budget_ = 0; // RCC at 0x40023800 and the flash interface right after it
  } else if (chip_.scs.exception_to_take() != 0) {
    budget_ = 0;
  } else {
    rebudget();
  }
  if (observer_ != nullptr) observer_->on_access(addr, write);
  return v;
}

} // namespace vboard
