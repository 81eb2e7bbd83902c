// Exceptions: which one is taken and when (priorities, PRIMASK, BASEPRI),
// entry with its stack frame and late arrival, return and tail-chaining, and faults. The
// emulator performs neither entry nor return on this core; the board does.
#include "cycle_model.h"

#include <algorithm>

namespace vboard {

void EmulatedCore::Impl::hook_intr(uc_engine *, std::uint32_t intno, void *self) {
  static_cast<Impl *>(self)->on_intr(intno);
}

void EmulatedCore::Impl::on_intr(std::uint32_t intno) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  charge_previous(0);
  if (intno == kIntExceptionExit || (intno == kIntPrefetchAbort && pc >= 0xFFFFFF00U)) {
    exception_return(pc | 1U);
    return;
  }
  if (intno == kIntSvc) {
    // SVCall pends; it is taken before the next block unless the current
    // priority holds it off, which on this core is a fault.
    chip_.scs.set_pending(exc::kSvc);
    if (chip_.scs.group_priority(exc::kSvc) < chip_.scs.execution_priority()) {
      budget_ = 0;
      prev_end_ = pc & ~1U;
      return;
    }
  }
  // BKPT without a debugger, an invalid state, an abort: all escalate.
  fault(pc & ~1U, true);
}

// ====================================================================== exceptions

void EmulatedCore::Impl::sync_masks() {
  if (!masks_stale_) return;
  masks_stale_ = false;
  std::uint32_t primask = 0, basepri = 0;
  int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};
  void *vals[] = {&primask, &basepri};
  uc_reg_read_batch(uc_, ids, vals, 2);
  chip_.scs.set_primask((primask & 1U) != 0);
  basepri_ = basepri & 0xF0U;
}

int EmulatedCore::Impl::next_exception() {
  const int e = chip_.scs.exception_to_take();
  if (e == 0 || e <= exc::kHardFault) return e;
  return chip_.scs.masked_by_basepri(e, basepri_) ? 0 : e;
}

bool EmulatedCore::Impl::wake_pending() {
  Scs &scs = chip_.scs;
  const bool masked = scs.primask();
  scs.set_primask(false);
  const int e = next_exception();
  scs.set_primask(masked);
  return e != 0;
}

// A fault at `pc`: memory-management, bus and usage faults are disabled in
// SHCSR on this system, so each one escalates to HardFault; a fault the
// current priority cannot take (in HardFault or NMI) locks the core up.
void EmulatedCore::Impl::fault(std::uint32_t pc, bool in_hook) {
  drop_current(pc);
  chip_.scs.set_pending(exc::kHardFault);
  if (chip_.scs.exception_to_take() == exc::kHardFault &&
      enter_exception(exc::kHardFault, pc, in_hook))
    return;
  lockup_ = true;
  pc_ = pc;
  if (in_hook) stop_at(pc);
}

bool EmulatedCore::Impl::enter_exception(int e, std::uint32_t return_address, bool in_hook) {
  Scs &scs = chip_.scs;
  bool ok = true;
  const std::uint32_t vtor = scs.read(0xD08, 4);
  const std::uint32_t vector = read32(vtor + 4U * static_cast<std::uint32_t>(e), ok);
  // A vector without the Thumb bit is an invalid state: a usage fault on the
  // first instruction, which escalates; at HardFault it locks up.
  if (!ok || (vector & 1U) == 0 || !executable(vector & ~1U)) {
    if (e == exc::kHardFault) return false;
    scs.activate(e);
    scs.deactivate(e);
    fault(return_address, in_hook);
    return true;
  }

  // The caller-saved state of the interrupted code.
  std::array<std::uint32_t, 10> v{};
  {
    static constexpr std::array<int, 10> ids = {
        UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,  UC_ARM_REG_R12,
        UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP};
    read_regs(ids.data(), v.data(), ids.size());
  }
  const std::uint32_t xpsr = v[6], control = v[7];
  const bool thread = (xpsr & 0x1FFU) == 0;
  const bool psp = thread && (control & kControlSpsel);
  const bool fp = control & kControlFpca;
  // An FP context still owed to an earlier frame is stacked before FPCA
  // could be set again; it cannot be owed here, but never lose it.
  if (fp && lazy_fp_) lazy_stack_fp();
  const std::uint32_t frame = fp ? kFpFrame : kBasicFrame;
  const std::uint32_t sp = psp ? v[9] : v[8];
  const std::uint32_t pad = sp & 4U; // frames are 8-byte aligned (CCR.STKALIGN)
  const std::uint32_t new_sp = sp - frame - pad;
  std::array<std::uint32_t, 8> words{};
  std::copy_n(v.begin(), 6, words.begin());
  words[6] = return_address & ~1U;
  words[7] = (xpsr & ~kXpsrAlign) | kXpsrT | (pad ? kXpsrAlign : 0U);
  // Lazy FP stacking: with an FP context the frame has room for s0-s15 and
  // FPSCR, but they are written only once the handler (or one that
  // pre-empts it) uses the FPU; a handler that never does leaves them in
  // the registers, and the return takes nothing back.
  if (!store_data(new_sp, words.data(), kBasicFrame) ||
      (fp && !load(new_sp + kBasicFrame, nullptr, frame - kBasicFrame))) {
    // Stacking into nothing: the fault on the way in locks the core up.
    lockup_ = true;
    if (in_hook) stop_at(return_address);
    return true;
  }
  if (fp) {
    lazy_fp_ = true;
    lazy_fp_address_ = new_sp + kBasicFrame;
  }
  last_frame_ = words;

  const std::uint32_t exc_return =
      0xFFFFFFE1U | (fp ? 0U : 0x10U) | (thread ? 8U : 0U) | (psp ? 4U : 0U);
  const std::uint32_t handler = vector & ~1U;
  // In this order: the stack pointer; CONTROL while still in thread mode, so
  // the emulator leaves the process stack; IPSR; the flags, whose write makes
  // the emulator look at its mode again; LR; and PC last, which drops the
  // block about to run and continues at the handler.
  // CONTROL is written only when it changes (the write is dear).
  std::array<int, 6> ids{};
  std::array<std::uint32_t, 6> values{};
  std::size_t n = 0;
  const auto put = [&](int id, std::uint32_t value) {
    ids[n] = id;
    values[n++] = value;
  };
  put(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
  if (const std::uint32_t c = control & ~(kControlSpsel | kControlFpca); c != control)
    put(UC_ARM_REG_CONTROL, c);
  put(UC_ARM_REG_XPSR, kXpsrT | static_cast<std::uint32_t>(e));
  put(UC_ARM_REG_APSR_NZCV, 0U);
  put(UC_ARM_REG_LR, exc_return);
  if (in_hook) put(UC_ARM_REG_PC, handler | 1U);
  write_regs(ids.data(), values.data(), n);
  resume_pc_ = handler;
  pc_ = handler;
  prev_end_ = handler;

  scs.activate(e);
  acc_ += EmulatedCore::kEntryCycles;
  ++stats_.exceptions;
  iter_clean_ = false;
  budget_ = 0; // a more urgent one may be pending too
  const int taken = late_arrival(e, in_hook);
  if (observer_ != nullptr) observer_->on_entry(taken, false);
  return true;
}

// Late arrival: an exception that may pre-empt `e` and becomes pending
// while e's frame is being stacked (by the end of the entry's cycles) takes
// over that entry: the same frame, its own vector, its handler starting when
// e's would have. `e` stays pending and follows by the usual rules
// (tail-chaining, once the late one returns). Returns the exception taken.
int EmulatedCore::Impl::late_arrival(int e, bool in_hook) {
  Scs &scs = chip_.scs;
  apply(); // the stacking's cycles: what happens meanwhile happens now
  const int late = next_exception();
  if (late == 0) return e;
  bool ok = true;
  const std::uint32_t vector =
      read32(scs.read(0xD08, 4) + 4U * static_cast<std::uint32_t>(late), ok);
  // A bad vector is left to the next block boundary, where it faults.
  if (!ok || (vector & 1U) == 0 || !executable(vector & ~1U)) return e;
  const std::uint32_t handler = vector & ~1U;
  scs.deactivate(e);
  scs.set_pending(e);
  scs.activate(late);
  // IPSR names the late one; the flags' write makes the emulator look at its
  // mode again; PC (from a hook only) goes to the late handler.
  const std::array<int, 3> ids = {UC_ARM_REG_XPSR, UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
  const std::array<std::uint32_t, 3> values = {kXpsrT | static_cast<std::uint32_t>(late), 0U,
                                               handler | 1U};
  write_regs(ids.data(), values.data(), in_hook ? 3U : 2U);
  resume_pc_ = pc_ = prev_end_ = handler;
  ++stats_.late_arrivals;
  return late;
}

void EmulatedCore::Impl::exception_return(std::uint32_t exc_return) {
  Scs &scs = chip_.scs;
  std::array<std::uint32_t, 4> now{};
  {
    static constexpr std::array<int, 4> ids = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,
                                               UC_ARM_REG_PSP};
    read_regs(ids.data(), now.data(), ids.size());
  }
  const int e = static_cast<int>(now[0] & 0x1FFU);
  const std::uint32_t control = now[1];
  scs.deactivate(e);
  if (observer_ != nullptr) observer_->on_return(e);
  iter_clean_ = false;
  budget_ = 0;

  sync_masks();
  if (const int next = next_exception(); next != 0) {
    // Tail-chaining: the frame stays, the next handler runs on it.
    bool ok = true;
    const std::uint32_t vector =
        read32(scs.read(0xD08, 4) + 4U * static_cast<std::uint32_t>(next), ok);
    if (ok && (vector & 1U) != 0 && executable(vector & ~1U)) {
      const std::uint32_t handler = vector & ~1U;
      static constexpr std::array<int, 5> ids = {
          UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_APSR_NZCV, UC_ARM_REG_LR, UC_ARM_REG_PC};
      const std::array<std::uint32_t, 5> values = {control & ~kControlFpca,
                                                   kXpsrT | static_cast<std::uint32_t>(next), 0U,
                                                   exc_return, handler | 1U};
      write_regs(ids.data(), values.data(), ids.size());
      pc_ = prev_end_ = resume_pc_ = handler;
      scs.activate(next);
      acc_ += EmulatedCore::kTailChainCycles;
      ++stats_.exceptions;
      ++stats_.tail_chains;
      if (observer_ != nullptr) observer_->on_entry(next, true);
      return;
    }
  }

  acc_ += EmulatedCore::kReturnCycles;
  const bool use_psp = exc_return & 4U;
  const bool fp = (exc_return & 0x10U) == 0;
  const std::uint32_t frame = fp ? kFpFrame : kBasicFrame;
  const std::uint32_t sp = use_psp ? now[3] : now[2];
  // The FP part of the frame holds something only if the lazy stacking
  // was done; otherwise the registers still hold the interrupted context.
  const bool fp_in_frame = fp && !(lazy_fp_ && lazy_fp_address_ == sp + kBasicFrame);
  if (fp && !fp_in_frame) lazy_fp_ = false;
  std::array<std::uint32_t, kFpFrame / 4> words{};
  if (!load(sp, words.data(), fp_in_frame ? kFpFrame : kBasicFrame)) {
    lockup_ = true;
    stop_at(pc_);
    return;
  }
  if (parked_ && !std::equal(parked_frame_.begin(), parked_frame_.end(), words.begin()))
    parked_ = false;
  const std::uint32_t xpsr = words[7];
  const std::uint32_t sp_after = sp + frame + ((xpsr & kXpsrAlign) ? 4U : 0U);
  const std::uint32_t target = words[6] & ~1U;

  // r0-r3, r12, lr; s0-s15 and FPSCR when they were stacked; xPSR (flags,
  // IPSR, IT state); the stack pointers and CONTROL as EXC_RETURN names
  // them; the flags again, which makes the emulator look at its mode; PC.
  std::array<int, 31> ids{};
  std::array<std::uint32_t, 31> values{};
  std::size_t n = 0;
  const auto put = [&](int id, std::uint32_t value) {
    ids[n] = id;
    values[n++] = value;
  };
  static constexpr std::array<int, 6> caller_saved = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                      UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (std::size_t i = 0; i < caller_saved.size(); ++i)
    put(caller_saved[i], words[i]);
  if (fp_in_frame) {
    for (int i = 0; i < 16; ++i)
      put(UC_ARM_REG_S0 + i, words[8 + static_cast<std::size_t>(i)]);
    put(UC_ARM_REG_FPSCR, words[24]);
  }
  put(UC_ARM_REG_XPSR_NZCVQG, xpsr & ~kXpsrAlign);
  if (!use_psp) put(UC_ARM_REG_MSP, sp_after);
  if (const std::uint32_t c = (control & ~(kControlSpsel | kControlFpca)) |
                              (use_psp ? kControlSpsel : 0U) | (fp ? kControlFpca : 0U);
      c != control)
    put(UC_ARM_REG_CONTROL, c);
  if (use_psp) put(UC_ARM_REG_PSP, sp_after);
  put(UC_ARM_REG_APSR_NZCV, xpsr & 0xF0000000U);
  put(UC_ARM_REG_PC, target | 1U);
  write_regs(ids.data(), values.data(), n);
  pc_ = prev_end_ = resume_pc_ = target;
}

// The handler is about to use the FPU while the interrupted context's FP
// registers are still owed to its frame: stack them there now.
void EmulatedCore::Impl::lazy_stack_fp() {
  lazy_fp_ = false;
  std::array<int, 17> ids{};
  for (int i = 0; i < 16; ++i)
    ids[static_cast<std::size_t>(i)] = UC_ARM_REG_S0 + i;
  ids[16] = UC_ARM_REG_FPSCR;
  std::array<std::uint32_t, 17> words{};
  read_regs(ids.data(), words.data(), ids.size());
  store_data(lazy_fp_address_, words.data(), sizeof words);
  // Charged with the block whose FPU instruction caused it, when there is one.
  if (prev_.insns != 0)
    prev_.cost += kLazyStackCycles;
  else
    acc_ += kLazyStackCycles;
}

} // namespace vboard
