/*
 * Waiting. WFI sleeps until an interrupt would be taken (PRIMASK does not
 * hold off the wake-up). A stop loop (Error_Handler, the fault handlers,
 * Default_Handler) and any polling loop that reaches a fixed point (an
 * iteration with no store, no peripheral access and no FPU instruction that
 * leaves every core register as it found it) cannot change anything before
 * an interrupt, so time jumps to the next event instead of spinning.
 */
#include "core_impl.h"

#include <algorithm>

namespace vboard {

void EmulatedCore::Impl::sleep() {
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

// A loop head reached again: when the iteration since the last visit was
// free of side effects and left every register as it was, the loop can do
// nothing new until an interrupt changes memory.
bool EmulatedCore::Impl::at_loop_head(std::uint32_t addr) {
  since_head_ = 0;
  const bool clean = iter_clean_;
  iter_clean_ = true;
  if (parked_) {
    // Back from an interrupt taken while parked here, with the registers the
    // loop had then: one clean iteration from here decides.
    parked_ = false;
    if (regs_valid_) return false;
  }
  if (!clean) {
    regs_valid_ = false;
    return give_up_head();
  }
  static constexpr std::array<int, 16> ids = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
      UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
  std::array<std::uint32_t, 16> now{};
  std::array<void *, 16> ptrs{};
  for (std::size_t i = 0; i < ids.size(); ++i)
    ptrs[i] = &now[i];
  auto regs = ids;
  uc_reg_read_batch(uc_, regs.data(), ptrs.data(), static_cast<int>(regs.size()));
  if (regs_valid_ && now == saved_regs_) {
    head_misses_ = 0;
    apply();
    return !idle(addr);
  }
  saved_regs_ = now;
  regs_valid_ = true;
  return give_up_head();
}

// Counts a visit of the loop head that allowed no skip; a head that keeps
// failing is not a polling loop (or its interrupts come too often): let
// another block be tried for a while.
bool EmulatedCore::Impl::give_up_head() {
  if (++head_misses_ <= kHeadMisses) return false;
  rejected_[next_rejected_++ % rejected_.size()] = {loop_head_, chip_.sched.now() + kRejectTime};
  loop_head_ = 0;
  return false;
}

// Nothing the code at `addr` does can matter before the next event: move
// time there, and on, until an interrupt is taken or the deadline comes.
// Always drops the block; returns false.
bool EmulatedCore::Impl::idle(std::uint32_t addr) {
  Scheduler &s = chip_.sched;
  for (;;) {
    if (const int e = next_exception(); e != 0) {
      drop_current(addr);
      enter_exception(e, addr, true);
      if (addr == loop_head_ && regs_valid_) {
        parked_ = true;
        parked_frame_ = last_frame_;
      }
      return false;
    }
    if (s.now() >= deadline_) {
      stop_at(addr);
      return false;
    }
    const Time limit = std::min(s.next(), deadline_);
    stats_.idle_time += limit - s.now();
    ++stats_.idle_skips;
    s.advance_to(limit);
  }
}

} // namespace vboard
