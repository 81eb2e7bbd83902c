// The core's System Control Space: SysTick, the NVIC and the SCB, and the
// exception priority logic that both cores use to decide what runs next.
#pragma once

#include "vboard/soc.h"

#include <array>
#include <cstdint>

namespace vboard {

class Rcc;

// What the System Control Space holds, as a plain value (a board snapshot
// copies it): SysTick, the NVIC's enables, priorities, pending and active
// bits, the SCB's registers.
struct ScsState {
  static constexpr int kExceptions = exc::kIrqBase + exc::kIrqCount;
  std::uint32_t st_ctrl_ = 0, st_load_ = 0;
  Time st_start_ = 0; // time the counter was last (re)loaded

  std::array<bool, kExceptions> active_{}, line_{};
  std::array<std::uint64_t, 2> pend_{}; // pending exceptions, one bit each
  // Active exceptions in the order they were entered (normally each one
  // pre-empted the one below it). stack_prio_[d] is the most urgent group
  // priority among stack_[0..d] under the current priority bytes and
  // PRIGROUP, so the top one is the execution priority the active
  // exceptions give; it is worked out again whenever an entry leaves from
  // below the top or a priority or the grouping changes.
  std::array<int, kExceptions> stack_{};
  std::array<int, kExceptions> stack_prio_{};
  int depth_ = 0;
  std::array<std::uint8_t, exc::kIrqCount> ip_{};
  std::array<std::uint8_t, 12> shp_{}; // system handler priorities 4..15
  // Until when each exception is held off (fault injection), by exception
  // number.
  std::array<Time, kExceptions> hold_until_{};
  bool primask_ = false;
  std::uint32_t aircr_prigroup_ = 0;
  std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0x00000200, shcsr_ = 0, cfsr_ = 0, hfsr_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t bfar_ = 0;           // address of the last precise bus fault
  std::uint32_t fpccr_ = 0xC0000000; // ASPEN and LSPEN set at reset

  std::array<std::uint64_t, 2> enabled_{}; // one bit per exception
  // Worked out from the priority bytes and PRIGROUP whenever one of them is
  // written, so that choosing the exception to take (once per interrupt:
  // about 309,000 times per simulated second with the ADC converting) is a
  // mask and two table look-ups.
  std::array<std::int16_t, kExceptions> full_prio_{};  // group and sub-priority
  std::array<std::int16_t, kExceptions> group_prio_{}; // what pre-empts
};

class Scs final : public Peripheral, public InterruptLines, private ScsState {
public:
  using State = ScsState;
  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) {
    static_cast<State &>(*this) = s;
    sched_.call_attention();
  }
  static constexpr std::uint32_t kBase = 0xE000E000;
  using ScsState::kExceptions;
  // Priority of an exception as the core compares them: lower is more urgent.
  // Thread mode with nothing active runs at kThreadPriority.
  static constexpr int kThreadPriority = 256;

  Scs(Scheduler &sched, Rcc &rcc);

  std::string_view name() const override { return "SCS"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override; // COUNTFLAG stays

  // InterruptLines. A model that holds the Scs itself calls this without
  // the virtual hop (the class is final).
  void set_line(int irq, bool level) override {
    const auto e = static_cast<std::size_t>(exc::kIrqBase + irq);
    line_[e] = level;
    // A level-sensitive line is latched as pending when it is high and the
    // interrupt is not active; it stays pending if the line drops again.
    if (level && !active_[e]) set_pending(static_cast<int>(e));
  }

  // --- exception logic ------------------------------------------------
  // The exception the core takes now, or 0: the most urgent pending and
  // enabled one whose group priority is above (numerically below) the
  // current execution priority, PRIMASK taken into account. Ties go to the
  // lower exception number.
  int exception_to_take() const {
    const std::uint64_t low = pend_[0] & enabled_[0];
    if ((pend_[1] & enabled_[1]) == 0 && (low & (low - 1)) == 0) {
      // One candidate (the common case: the ADC's line alone) or none:
      // nothing to order.
      if (low == 0) return 0;
      const int e = __builtin_ctzll(low);
      if (hold_until_[static_cast<std::size_t>(e)] > sched_.now()) return 0;
      return group_priority(e) < execution_priority() ? e : 0;
    }
    return select();
  }
  bool any_pending() const { return (pend_[0] | pend_[1]) != 0; }
  // Entry: pending cleared, active set, pushed on the stack of active
  // exceptions at the more urgent of its own and the current priority.
  void activate(int e) {
    clear_pending(e);
    active_[static_cast<std::size_t>(e)] = true;
    const int below =
        depth_ > 0 ? stack_prio_[static_cast<std::size_t>(depth_ - 1)] : kThreadPriority;
    const int prio = group_priority(e);
    stack_[static_cast<std::size_t>(depth_)] = e;
    stack_prio_[static_cast<std::size_t>(depth_)] = prio < below ? prio : below;
    ++depth_;
  }
  // Return: active cleared, a line still high pends again.
  void deactivate(int e) {
    const auto i = static_cast<std::size_t>(e);
    if (depth_ > 0 && stack_[static_cast<std::size_t>(depth_ - 1)] == e) [[likely]] {
      active_[i] = false;
      --depth_;
      if (line_[i]) set_pending(e);
      return;
    }
    deactivate_nested(e);
  }
  void set_pending(int e) {
    pend_[static_cast<std::size_t>(e / 64)] |= std::uint64_t{1} << (e % 64);
    // A core that steps time on its own looks at the exceptions again at
    // its next step.
    sched_.call_attention();
  }
  int execution_priority() const {
    int prio = depth_ > 0 ? stack_prio_[static_cast<std::size_t>(depth_ - 1)] : kThreadPriority;
    if (primask_ && prio > 0) prio = 0;
    return prio;
  }
  bool primask() const { return primask_; }
  void set_primask(bool m) { primask_ = m; }
  bool active(int exc) const { return active_[static_cast<std::size_t>(exc)]; }
  bool pending(int exc) const { return (pend_[exc / 64] >> (exc % 64)) & 1U; }
  // System exceptions: their own enables are not modelled (always on).
  bool enabled(int e) const { return (enabled_[e / 64] >> (e % 64)) & 1U; }
  std::uint8_t priority_byte(int e) const {
    if (e >= exc::kIrqBase) return ip_[static_cast<std::size_t>(e - exc::kIrqBase)];
    if (e >= 4) return shp_[static_cast<std::size_t>(e - 4)];
    return 0;
  }
  int group_priority(int e) const { return group_prio_[static_cast<std::size_t>(e)]; }
  // BASEPRI (as the core holds it: the implemented upper four bits) masks
  // every exception whose group priority is not above its group part.
  bool masked_by_basepri(int e, std::uint32_t basepri) const {
    if (basepri == 0) return false;
    const auto group_mask = static_cast<int>((0xFFU << (aircr_prigroup_ + 1U)) & 0xF0U);
    return group_priority(e) >= (static_cast<int>(basepri) & group_mask);
  }
  // Holds exception `e` off until `until` (fault injection), as a longer
  // handler of its level running first would: a device interrupt, SysTick or
  // PendSV (std::out_of_range for any other number: reset, NMI and the
  // faults are never held, and SVCall is the instruction's own). The end of
  // a hold-off is an event, so a core waiting for the next event takes the
  // exception right then, as the silicon would.
  void hold_off(int e, Time until);
  static bool can_hold_off(int e) {
    return e == exc::kSysTick || e == exc::kPendSV ||
           (e >= exc::kIrqBase && e < exc::kIrqBase + exc::kIrqCount);
  }
  std::uint32_t cpacr() const { return cpacr_; }
  std::uint32_t ccr() const { return ccr_; }
  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t fpccr() const { return fpccr_; }
  std::uint32_t shcsr() const { return shcsr_; }
  // A fault the core raised: its status bits (CFSR, HFSR) and, for a
  // precise bus fault, the address (BFAR).
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits) {
    cfsr_ |= cfsr_bits;
    hfsr_ |= hfsr_bits;
  }
  void record_bus_fault_address(std::uint32_t a) { bfar_ = a; }
  std::uint32_t systick_load() const { return st_load_; }
  std::uint32_t systick_ctrl() const { return st_ctrl_; }

private:
  int select() const;
  void deactivate_nested(int e);    // not the most recent: removed where it is
  void activate_below(int e);       // SHCSR: made active under what runs now
  void restack();                   // stack_prio_ from the current group priorities
  std::uint32_t shcsr_read() const; // enables as written, active and pending bits live
  void shcsr_write(std::uint32_t v);
  void reprioritize();              // priority bytes or PRIGROUP written
  void set_enabled(int e, bool on); // ISER and ICER
  void clear_pending(int exc) { pend_[exc / 64] &= ~(std::uint64_t{1} << (exc % 64)); }
  // SysTick: the counter is derived from time; one event per wrap.
  static void systick_wrap(void *self);
  static void hold_over(void *self);
  void schedule_hold_end();
  void systick_restart();
  std::uint32_t systick_val() const;
  Time systick_period() const;

  Scheduler &sched_;
  Rcc &rcc_;
  Event st_event_{this, &Scs::systick_wrap};
  Event hold_event_{this, &Scs::hold_over}; // the earliest hold-off still to end
};

} // namespace vboard
