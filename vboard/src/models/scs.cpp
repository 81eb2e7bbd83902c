#include "vboard/models/scs.h"

#include "vboard/models/rcc.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vboard {

namespace {
constexpr std::uint32_t kStCtrl = 0x010, kStLoad = 0x014, kStVal = 0x018, kStCalib = 0x01C;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300,
                        kIpr = 0x400, kIprEnd = 0x400 + exc::kIrqCount;
constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10,
                        kCcr = 0xD14, kShpr = 0xD18, kShprEnd = 0xD24, kShcsr = 0xD24,
                        kCfsr = 0xD28, kHfsr = 0xD2C, kBfar = 0xD38, kFpccr = 0xF34, kCpacr = 0xD88,
                        kStir = 0xF00;
constexpr std::uint32_t kCountFlag = 1U << 16;
} // namespace

Scs::Scs(Scheduler &sched, Rcc &rcc) : sched_(sched), rcc_(rcc) {
  reprioritize();
  // System exceptions: their own enables are not modelled (always on).
  for (int e = 1; e < exc::kIrqBase; ++e)
    set_enabled(e, true);
  rcc_.on_change([this] {
    if (st_ctrl_ & 1U) systick_restart();
  });
}

// ---------------------------------------------------------------- SysTick

Time Scs::systick_period() const {
  // CLKSOURCE 1: the processor clock; 0: HCLK / 8.
  const std::uint32_t hz = (st_ctrl_ & 4U) ? rcc_.hclk_hz() : rcc_.hclk_hz() / 8U;
  return period_of(hz);
}

void Scs::systick_restart() {
  st_start_ = sched_.now();
  // VAL counts LOAD .. 0, and the wrap to LOAD happens one count after 0.
  sched_.schedule(st_event_, st_start_ + systick_period() * (static_cast<Time>(st_load_) + 1U));
}

std::uint32_t Scs::systick_val() const {
  if (!(st_ctrl_ & 1U) || st_load_ == 0) return 0;
  const Time counts = (sched_.now() - st_start_) / systick_period();
  const Time span = static_cast<Time>(st_load_) + 1U;
  return static_cast<std::uint32_t>((span - counts % span) % span);
}

void Scs::systick_wrap(void *self) {
  auto &s = *static_cast<Scs *>(self);
  s.st_ctrl_ |= kCountFlag;
  if (s.st_ctrl_ & 2U) s.set_pending(exc::kSysTick);
  if ((s.st_ctrl_ & 1U) && s.st_load_ != 0) s.systick_restart();
}

// ---------------------------------------------------------------- NVIC

// ------------------------------------------------------- fault injection

void Scs::hold_off(int e, Time until) {
  if (!can_hold_off(e))
    throw std::out_of_range("exception " + std::to_string(e) + " cannot be held off");
  hold_until_[static_cast<std::size_t>(e)] = until;
  schedule_hold_end();
}

void Scs::hold_over(void *self) { static_cast<Scs *>(self)->schedule_hold_end(); }

void Scs::schedule_hold_end() {
  const Time now = sched_.now();
  Time next = Scheduler::kNever;
  for (const Time t : hold_until_)
    if (t > now && t < next) next = t;
  if (next == Scheduler::kNever)
    sched_.cancel(hold_event_);
  else
    sched_.schedule(hold_event_, next);
}

void Scs::reprioritize() {
  // Four implemented bits [7:4]; PRIGROUP splits group from sub-priority.
  const std::uint32_t group_mask = (0xFFU << (aircr_prigroup_ + 1U)) & 0xF0U;
  for (int e = 0; e < kExceptions; ++e) {
    const auto i = static_cast<std::size_t>(e);
    if (e >= exc::kReset && e <= exc::kHardFault) {
      // Fixed priorities -3, -2, -1: above everything configurable.
      full_prio_[i] = group_prio_[i] = static_cast<std::int16_t>(e - exc::kHardFault - 1);
      continue;
    }
    const std::uint8_t byte = priority_byte(e);
    full_prio_[i] = byte;
    group_prio_[i] = static_cast<std::int16_t>(byte & group_mask);
  }
  // Group priority is the current one at every comparison: what is active
  // now counts at its new level (an exception that lost its priority lets
  // in what it held off before; a grouping change moves the level already
  // taken).
  restack();
}

void Scs::restack() {
  int prio = kThreadPriority;
  for (int d = 0; d < depth_; ++d) {
    const auto i = static_cast<std::size_t>(d);
    prio = std::min(prio, group_priority(stack_[i]));
    stack_prio_[i] = prio;
  }
}

void Scs::set_enabled(int e, bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (e % 64);
  auto &word = enabled_[static_cast<std::size_t>(e / 64)];
  word = on ? word | bit : word & ~bit;
}

// Two or more candidates: the most urgent one, if it pre-empts.
int Scs::select() const {
  const Time now = sched_.now();
  int best = 0;
  int best_prio = 0;
  for (std::size_t w = 0; w < pend_.size(); ++w) {
    for (std::uint64_t bits = pend_[w] & enabled_[w]; bits != 0; bits &= bits - 1) {
      const int e = static_cast<int>(w * 64) + __builtin_ctzll(bits);
      if (hold_until_[static_cast<std::size_t>(e)] > now) continue;
      // Full priority (group and sub-priority) orders pending exceptions;
      // the lower number wins a tie (bits are visited in ascending order).
      const int full = full_prio_[static_cast<std::size_t>(e)];
      if (best == 0 || full < best_prio) {
        best = e;
        best_prio = full;
      }
    }
  }
  if (best == 0 || group_priority(best) >= execution_priority()) return 0;
  return best;
}

void Scs::deactivate_nested(int e) {
  const auto i = static_cast<std::size_t>(e);
  active_[i] = false;
  // Returns are normally from the top; remove wherever it is to stay sound.
  for (int d = depth_ - 1; d >= 0; --d) {
    if (stack_[static_cast<std::size_t>(d)] != e) continue;
    for (int k = d; k + 1 < depth_; ++k) {
      stack_[static_cast<std::size_t>(k)] = stack_[static_cast<std::size_t>(k + 1)];
      stack_prio_[static_cast<std::size_t>(k)] = stack_prio_[static_cast<std::size_t>(k + 1)];
    }
    --depth_;
    break;
  }
  // The execution priority is the most urgent of what is still active:
  // the one removed may have been the level the ones above it ran at.
  restack();
  sched_.call_attention();
  if (line_[i]) set_pending(e);
}

void Scs::activate_below(int e) {
  const auto i = static_cast<std::size_t>(e);
  if (active_[i]) return;
  active_[i] = true;
  // Under everything recorded, so that the running handler's return still
  // finds itself on top.
  for (int k = depth_; k > 0; --k) {
    stack_[static_cast<std::size_t>(k)] = stack_[static_cast<std::size_t>(k - 1)];
  }
  stack_[0] = e;
  ++depth_;
  restack();
}

// SHCSR: the active and pending bits of the system handlers are their state
// itself (a fault handler may clear one, or an operating system restore
// one with a context); the enables are as written.
namespace {
struct ShcsrBit {
  std::uint32_t bit;
  int exception;
};
constexpr ShcsrBit kShcsrActive[] = {{1U << 0, exc::kMemManage},  {1U << 1, exc::kBusFault},
                                     {1U << 3, exc::kUsageFault}, {1U << 7, exc::kSvc},
                                     {1U << 8, exc::kDebugMon},   {1U << 10, exc::kPendSV},
                                     {1U << 11, exc::kSysTick}};
constexpr ShcsrBit kShcsrPending[] = {{1U << 12, exc::kUsageFault},
                                      {1U << 13, exc::kMemManage},
                                      {1U << 14, exc::kBusFault},
                                      {1U << 15, exc::kSvc}};
constexpr std::uint32_t kShcsrEnables = 0x00070000U;
} // namespace

std::uint32_t Scs::shcsr_read() const {
  std::uint32_t word = shcsr_ & kShcsrEnables;
  for (const ShcsrBit &b : kShcsrActive)
    if (active(b.exception)) word |= b.bit;
  for (const ShcsrBit &b : kShcsrPending)
    if (pending(b.exception)) word |= b.bit;
  return word;
}

void Scs::shcsr_write(std::uint32_t v) {
  shcsr_ = v & kShcsrEnables;
  for (const ShcsrBit &b : kShcsrActive) {
    if ((v & b.bit) != 0)
      activate_below(b.exception);
    else if (active(b.exception))
      deactivate_nested(b.exception);
  }
  for (const ShcsrBit &b : kShcsrPending) {
    if ((v & b.bit) != 0)
      set_pending(b.exception);
    else
      clear_pending(b.exception);
  }
}

// ---------------------------------------------------------------- registers

std::uint32_t Scs::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3U;
  std::uint32_t word = 0;
  if (reg == kStCtrl) {
    word = st_ctrl_;
    st_ctrl_ &= ~kCountFlag; // COUNTFLAG clears on read
  } else if (reg == kStLoad) {
    word = st_load_;
  } else if (reg == kStVal) {
    word = systick_val();
  } else if (reg == kStCalib) {
    word = 0x40000000U | 20999U; // SKEW, 1 ms at HCLK/8 = 21 MHz
  } else if (reg >= kIser && reg < kIser + 12) {
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = (reg - kIser) * 8U + b;
      if (irq < exc::kIrqCount && enabled(exc::kIrqBase + static_cast<int>(irq))) word |= 1U << b;
    }
  } else if (reg >= kIcer && reg < kIcer + 12) {
    return read(offset - kIcer + kIser, size);
  } else if ((reg >= kIspr && reg < kIspr + 12) || (reg >= kIcpr && reg < kIcpr + 12) ||
             (reg >= kIabr && reg < kIabr + 12)) {
    const std::uint32_t base = reg >= kIabr ? kIabr : reg >= kIcpr ? kIcpr : kIspr;
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = (reg - base) * 8U + b;
      if (irq >= exc::kIrqCount) continue;
      const int e = exc::kIrqBase + static_cast<int>(irq);
      if (reg >= kIabr ? active(e) : pending(e)) word |= 1U << b;
    }
  } else if (reg >= kIpr && reg < kIprEnd) {
    for (unsigned b = 0; b < 4; ++b) {
      const unsigned irq = reg - kIpr + b;
      if (irq < exc::kIrqCount) word |= static_cast<std::uint32_t>(ip_[irq]) << (8U * b);
    }
  } else if (reg == kCpuid) {
    word = 0x410FC241U; // Cortex-M4 r0p1
  } else if (reg == kIcsr) {
    // VECTACTIVE: the exception running now, the one on top of the stack.
    word =
        depth_ > 0 ? static_cast<std::uint32_t>(stack_[static_cast<std::size_t>(depth_ - 1)]) : 0U;
    // RETTOBASE: a return from the one active exception goes to thread mode.
    if (depth_ == 1) word |= 1U << 11;
    if (pending(exc::kSysTick)) word |= 1U << 26;
    if (pending(exc::kPendSV)) word |= 1U << 28;
  } else if (reg == kVtor) {
    word = vtor_;
  } else if (reg == kAircr) {
    word = 0xFA050000U | (aircr_prigroup_ << 8);
  } else if (reg == kScr) {
    word = scr_;
  } else if (reg == kCcr) {
    word = ccr_;
  } else if (reg >= kShpr && reg < kShprEnd) {
    for (unsigned b = 0; b < 4; ++b)
      word |= static_cast<std::uint32_t>(shp_[reg - kShpr + b]) << (8U * b);
  } else if (reg == kShcsr) {
    word = shcsr_read();
  } else if (reg == kCfsr) {
    word = cfsr_;
  } else if (reg == kHfsr) {
    word = hfsr_;
  } else if (reg == kBfar) {
    word = bfar_;
  } else if (reg == kFpccr) {
    word = fpccr_;
  } else if (reg == kCpacr) {
    word = cpacr_;
  }
  return narrow_read(word, offset, size);
}

std::uint32_t Scs::peek(std::uint32_t offset) const {
  if ((offset & ~3U) == kStCtrl) return st_ctrl_;
  return const_cast<Scs *>(this)->read(offset & ~3U, 4);
}

void Scs::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  sched_.call_attention(); // enables, priorities and pending bits decide what is taken
  const std::uint32_t reg = offset & ~3U;
  // Byte-addressed priority registers first: a byte write touches one byte.
  if ((reg >= kIpr && reg < kIprEnd) || (reg >= kShpr && reg < kShprEnd)) {
    const std::uint32_t word = merge_write(read(reg, 4), offset, value, size);
    for (unsigned b = 0; b < 4; ++b) {
      // Only the upper four bits are implemented.
      const auto byte = static_cast<std::uint8_t>((word >> (8U * b)) & 0xF0U);
      if (reg >= kIpr && reg < kIprEnd) {
        const unsigned irq = reg - kIpr + b;
        if (irq < exc::kIrqCount) ip_[irq] = byte;
      } else {
        shp_[reg - kShpr + b] = byte;
      }
    }
    reprioritize();
    return;
  }
  const std::uint32_t v = merge_write(read(reg, 4), offset, value, size);
  if (reg == kStCtrl) {
    const bool was_on = st_ctrl_ & 1U;
    st_ctrl_ = (st_ctrl_ & kCountFlag) | (v & 7U);
    if ((st_ctrl_ & 1U) && !was_on) systick_restart();
    if (!(st_ctrl_ & 1U)) sched_.cancel(st_event_);
  } else if (reg == kStLoad) {
    st_load_ = v & 0x00FFFFFFU;
  } else if (reg == kStVal) {
    // Any write clears the counter and COUNTFLAG; it reloads on the next count.
    st_ctrl_ &= ~kCountFlag;
    if (st_ctrl_ & 1U) systick_restart();
  } else if (reg >= kIser && reg < kIser + 12) {
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = (reg - kIser) * 8U + b;
      if ((value >> b) & 1U && irq < exc::kIrqCount)
        set_enabled(exc::kIrqBase + static_cast<int>(irq), true);
    }
  } else if (reg >= kIcer && reg < kIcer + 12) {
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = (reg - kIcer) * 8U + b;
      if ((value >> b) & 1U && irq < exc::kIrqCount)
        set_enabled(exc::kIrqBase + static_cast<int>(irq), false);
    }
  } else if (reg >= kIspr && reg < kIspr + 12) {
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = (reg - kIspr) * 8U + b;
      if ((value >> b) & 1U && irq < exc::kIrqCount)
        set_pending(exc::kIrqBase + static_cast<int>(irq));
    }
  } else if (reg >= kIcpr && reg < kIcpr + 12) {
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = (reg - kIcpr) * 8U + b;
      if ((value >> b) & 1U && irq < exc::kIrqCount)
        clear_pending(exc::kIrqBase + static_cast<int>(irq));
    }
  } else if (reg == kIcsr) {
    if (value & (1U << 26)) set_pending(exc::kSysTick);
    if (value & (1U << 25)) clear_pending(exc::kSysTick);
    if (value & (1U << 28)) set_pending(exc::kPendSV);
    if (value & (1U << 27)) clear_pending(exc::kPendSV);
    if (value & (1U << 31)) set_pending(exc::kNmi);
  } else if (reg == kVtor) {
    vtor_ = v & 0xFFFFFF80U;
  } else if (reg == kAircr) {
    // Ignored unless written with the key.
    if ((v >> 16) == 0x05FAU) {
      aircr_prigroup_ = (v >> 8) & 7U;
      reprioritize();
    }
  } else if (reg == kScr) {
    scr_ = v & 0x16U;
  } else if (reg == kCcr) {
    ccr_ = v & 0x31BU;
  } else if (reg == kShcsr) {
    shcsr_write(v);
  } else if (reg == kCfsr) {
    cfsr_ &= ~v; // write-one-to-clear
  } else if (reg == kHfsr) {
    hfsr_ &= ~v;
  } else if (reg == kCpacr) {
    cpacr_ = v & 0x00F00000U;
  } else if (reg == kFpccr) {
    fpccr_ = (fpccr_ & ~0xC0000000U) | (v & 0xC0000000U); // ASPEN, LSPEN
  } else if (reg == kStir) {
    if ((v & 0x1FFU) < exc::kIrqCount) set_pending(exc::kIrqBase + static_cast<int>(v & 0x1FFU));
  }
}

} // namespace vboard
