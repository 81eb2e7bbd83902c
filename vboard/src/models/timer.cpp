/*
 * Emulates a 16-bit up-counter with prescaler, repetition counter and four capture channels. The
 * count is computed, not stepped: cnt_base_, base_time_ and origin_ fix it at one moment,
 * count_at() derives it later, and sync() folds the elapsed time into the count and flags. Writes
 * that alter counting therefore sync() first, so the past runs under the old settings. A scheduler
 * event is requested only when an update must be met on time, for its interrupt or a pending
 * preload. Pin changes go through filter, edge selection and capture prescaler before capture()
 * latches the count.
 */
#include "vboard/models/timer.h"

#include <algorithm>

namespace vboard {

namespace {
constexpr std::uint32_t kCR1 = 0x00, kCR2 = 0x04, kSMCR = 0x08, kDIER = 0x0C, kSR = 0x10,
                        kEGR = 0x14, kCCMR1 = 0x18, kCCMR2 = 0x1C, kCCER = 0x20, kCNT = 0x24,
                        kPSC = 0x28, kARR = 0x2C, kRCR = 0x30, kCCR1 = 0x34, kCCR4 = 0x40,
                        kBDTR = 0x44, kDCR = 0x48, kDMAR = 0x4C;
constexpr std::uint32_t kSrMask = 0x1EFF;
constexpr std::uint32_t kUie = 1U << 0, kComie = 1U << 5, kTie = 1U << 6, kBie = 1U << 7;
constexpr std::uint32_t kUg = 1U << 0, kComg = 1U << 5, kTg = 1U << 6, kBg = 1U << 7;

// ICxF: the sampling clock (as a divider of fDTS; 0 for fCK_INT) and the
// number of equal samples a new level needs before it passes.
struct FilterSetting {
  std::uint8_t dts_div, samples;
};
constexpr FilterSetting kFilter[16] = {{0, 0},  {0, 2},  {0, 4},  {0, 8}, {2, 6},  {2, 8},
                                       {4, 6},  {4, 8},  {8, 6},  {8, 8}, {16, 5}, {16, 6},
                                       {16, 8}, {32, 5}, {32, 6}, {32, 8}};

unsigned ccmr_byte(const std::array<std::uint32_t, 2> &ccmr, unsigned ch) {
  return (ccmr[ch / 2] >> (8 * (ch % 2))) & 0xFFU;
}
} // namespace

Timer1::Timer1(Soc soc) : soc_(soc) {
  tick_ = std::max<Time>(1, period_of(soc_.clocks.apb2_timer_hz()));
  for (unsigned i = 0; i < 4; ++i) {
    inputs_[i].timer = this;
    inputs_[i].index = static_cast<std::uint8_t>(i);
    soc_.pins.on_input_change(kChannelPins[i], [this, i](bool level) { on_pin(i, level); });
  }
  soc_.clocks.on_change([this] { retime(); });
}

Timer1::~Timer1() {
  soc_.sched.cancel(update_event_);
  for (Input &in : inputs_)
    soc_.sched.cancel(in.accept);
}

// --- the counter ----------------------------------------------------------

Timer1::Counter Timer1::count_at(Time now) const {
  if (!running() || arr_active_ == 0) return {cnt_base_, 0}; // ARR = 0 blocks the counter
  const Time p = period();
  // Counts are steps on the grid that starts at origin_, not elapsed time divided by p. With p =
  // 8, origin_ 0, base_time_ 6 and now 9, this gives 1 - 0 = 1, while (9 - 6) / 8 would lose the
  // step.
  const std::uint64_t n = (now - origin_) / p - (base_time_ - origin_) / p;
  const std::uint64_t a = arr_active_;
  const std::uint64_t c = cnt_base_;
  // Counts to the first wrap; a CNT written above ARR runs on to 0xFFFF.
  const std::uint64_t w = c <= a ? a - c + 1 : 0x10000 - c;
  if (n < w) return {static_cast<std::uint32_t>(c + n), 0};
  // With ARR 9 and CNT 7, five counts give w = 3 and r = 2, so the counter reads 2 after one wrap.
  const std::uint64_t r = n - w;
  return {static_cast<std::uint32_t>(r % (a + 1)), 1 + r / (a + 1)};
}

void Timer1::sync() {
  const Time now = soc_.sched.now();
  const Counter c = count_at(now);
  cnt_base_ = c.cnt;
  base_time_ = now;
  // Comes last because a preload applied here moves origin_ to now, and base_time_ must not lie
  // before origin_.
  count_updates(c.wraps);
}

void Timer1::count_updates(std::uint64_t wraps) {
  if (wraps == 0 || (cr1_ & kUdis)) return;
  if (wraps < rep_left_) {
    rep_left_ -= wraps;
    return;
  }
  const std::uint64_t r = rcr_active_ + 1ULL;
  // With RCR 2, three wraps left and seven elapsed, updates fell on wraps 3 and 6; (7 - 3) % 3 = 1
  // wrap of the next round is used, leaving 2.
  rep_left_ = r - (wraps - rep_left_) % r;
  sr_ |= kUif;
  // A pending preload keeps an event at the first update, so an update
  // counted here with a preload pending is the one happening now.
  if (preload_pending()) apply_preload();
}

void Timer1::apply_preload() {
  psc_active_ = psc_;
  arr_active_ = arr_;
  rcr_active_ = rcr_;
  rep_left_ = rcr_active_ + 1ULL;
  origin_ = soc_.sched.now(); // the new prescaler period starts at the update
}

void Timer1::reinitialise() {
  sync();
  const Time now = soc_.sched.now();
  cnt_base_ = 0;
  base_time_ = now;
  origin_ = now;
  phase_ticks_ = 0;
  if (cr1_ & kUdis) return; // counter and prescaler restart, nothing else
  apply_preload();
  if (!(cr1_ & kUrs)) sr_ |= kUif;
}

Time Timer1::next_update_time() const {
  if (!running() || arr_active_ == 0 || (cr1_ & kUdis)) return Scheduler::kNever;
  const std::uint64_t a = arr_active_;
  const std::uint64_t c = cnt_base_;
  // With ARR 9, CNT 7 and two wraps left, that is 3 + 10 = 13 counts.
  const std::uint64_t steps = (c <= a ? a - c + 1 : 0x10000 - c) + (rep_left_ - 1) * (a + 1);
  const Time p = period();
  return origin_ + ((base_time_ - origin_) / p + steps) * p;
}

void Timer1::arm_update_event() {
  sync();
  // Without an interrupt to raise or a preload to apply, a late sync() finds the same result, so
  // no event is needed. Once UIF is set, another update would not change it.
  const bool wanted = ((dier_ & kUie) && !(sr_ & kUif)) || preload_pending();
  const Time at = wanted ? next_update_time() : Scheduler::kNever;
  if (at == Scheduler::kNever)
    soc_.sched.cancel(update_event_);
  else
    soc_.sched.schedule(update_event_, at);
}

void Timer1::update_due(void *self) {
  auto *t = static_cast<Timer1 *>(self);
  t->sync();
  t->update_lines();
  t->arm_update_event();
}

void Timer1::retime() {
  sync();
  const Time now = soc_.sched.now();
  // The prescaler phase is carried over as whole ticks, not as time: three old ticks into a period
  // become three new ones. tick_ still holds the old length here.
  const std::uint64_t ticks = running() ? ((now - origin_) % period()) / tick_ : phase_ticks_;
  tick_ = std::max<Time>(1, period_of(soc_.clocks.apb2_timer_hz()));
  if (running()) {
    origin_ = now - ticks * tick_;
    base_time_ = now;
  } else {
    phase_ticks_ = ticks;
  }
  filter_origin_ = now;
  arm_update_event();
}

// --- capture --------------------------------------------------------------

Time Timer1::sample_period(unsigned input, unsigned &samples) const {
  // An input uses the filter field of its own channel, even when the neighbour captures it. Field
  // 4 with CKD 1 gives dts = 2 ticks, so 6 samples 4 ticks apart.
  const FilterSetting f = kFilter[(ccmr_byte(ccmr_, input) >> 4) & 0xFU];
  samples = f.samples;
  if (f.dts_div == 0) return tick_;
  const unsigned ckd = (cr1_ >> 8) & 3U;
  const Time dts = tick_ << (ckd == 0 ? 0 : ckd == 1 ? 1 : 2);
  return dts * f.dts_div;
}

void Timer1::on_pin(unsigned input, bool level) {
  if (!clocked()) return;
  const Pin pin = kChannelPins[input];
  if (soc_.pins.mode(pin) != PinMode::alternate || soc_.pins.alternate(pin) != 1) return;
  Input &in = inputs_[input];
  if (level == filtered_[input]) {
    // Back before the filter saw enough equal samples: the glitch is gone.
    soc_.sched.cancel(in.accept);
    return;
  }
  if (in.accept.pending()) return;
  unsigned samples = 0;
  const Time ts = sample_period(input, samples);
  if (samples == 0) {
    filtered_[input] = level;
    on_filtered_edge(input, level);
    return;
  }
  // The first sample that sees the new level is the next one on the grid;
  // the level passes with the last of `samples` equal ones.
  const Time now = soc_.sched.now();
  // With filter_origin_ 0, ts 4 and an edge at 10, the first sample is at 12 and six samples end
  // at 32. An edge exactly on the grid waits for the next sample.
  const Time first = filter_origin_ + ((now - filter_origin_) / ts + 1) * ts;
  soc_.sched.schedule(in.accept, first + (samples - 1) * ts);
}

void Timer1::Input::accepted(void *self) {
  auto *in = static_cast<Input *>(self);
  bool &f = in->timer->filtered_[in->index];
  // on_pin() schedules this only for a level opposite to the filtered one, so flipping yields the
  // level that was timed.
  f = !f;
  in->timer->on_filtered_edge(in->index, f);
}

void Timer1::on_filtered_edge(unsigned input, bool level) {
  for (unsigned ch = 0; ch < 4; ++ch) {
    const unsigned mode = ccmr_byte(ccmr_, ch);
    const unsigned ccs = mode & 3U;
    // CCxS = 01: its own input; 10: the neighbour's (TI2 for channel 1 ...).
    const unsigned source = ccs == 1 ? ch : ccs == 2 ? (ch ^ 1U) : 4U;
    // The loop goes on after a match, because one input may feed both its own channel and the
    // neighbour.
    if (source != input) continue;
    const std::uint32_t e = ccer_ >> (4 * ch);
    if (!(e & 1U)) continue;
    const bool p = e & 2U, np = e & 8U;
    // P and NP together select both edges, P alone falling, anything else rising.
    const bool wanted = (p && np) || (p ? !level : level);
    if (!wanted) continue;
    const unsigned div = 1U << ((mode >> 2) & 3U);
    // Field value 2 gives div 4: three edges are only counted and the fourth captures.
    if (++icpsc_count_[ch] < div) continue;
    icpsc_count_[ch] = 0;
    capture(ch);
  }
}

void Timer1::capture(unsigned ch) {
  sync();
  ccr_[ch] = cnt_base_;
  if (sr_ & ccif(ch)) sr_ |= ccof(ch);
  sr_ |= ccif(ch);
  update_lines();
}

void Timer1::update_lines() {
  const bool levels[4] = {
      (sr_ & kBif) && (dier_ & kBie),
      (sr_ & kUif) && (dier_ & kUie),
      ((sr_ & kTif) && (dier_ & kTie)) || ((sr_ & kComif) && (dier_ & kComie)),
      (sr_ & dier_ & 0x1EU) != 0,
  };
  constexpr int kIrq[4] = {irq::kTim1Brk, irq::kTim1Up, irq::kTim1TrgCom, irq::kTim1Cc};
  for (unsigned i = 0; i < 4; ++i) {
    if (levels[i] != lines_[i]) {
      lines_[i] = levels[i];
      soc_.nvic.set_line(kIrq[i], levels[i]);
    }
  }
}

// --- registers --------------------------------------------------------------

std::uint32_t Timer1::peek(std::uint32_t offset) const {
  const std::uint32_t reg = offset & ~3U;
  switch (reg) {
  case kCR1:
    return cr1_;
  case kCR2:
    return cr2_;
  case kSMCR:
    return smcr_;
  case kDIER:
    return dier_;
  case kSR: {
    const Counter c = count_at(soc_.sched.now());
    // Shows an update that has happened but is not yet booked, without changing state; reaching
    // rep_left_ wraps is what count_updates() treats as an update.
    const bool update = !(cr1_ & kUdis) && c.wraps >= rep_left_;
    return sr_ | (update ? kUif : 0U);
  }
  case kCCMR1:
    return ccmr_[0];
  case kCCMR2:
    return ccmr_[1];
  case kCCER:
    return ccer_;
  case kCNT:
    return count_at(soc_.sched.now()).cnt;
  case kPSC:
    return psc_;
  case kARR:
    return arr_;
  case kRCR:
    return rcr_;
  case kBDTR:
    return bdtr_;
  case kDCR:
    return dcr_;
  case kEGR:
  case kDMAR:
    return 0;
  default:
    break;
  }
  if (reg >= kCCR1 && reg <= kCCR4) return ccr_[(reg - kCCR1) / 4];
  return 0;
}

std::uint32_t Timer1::read(std::uint32_t offset, unsigned size) {
  if (!clocked()) return 0;
  const std::uint32_t reg = offset & ~3U;
  if (reg == kSR || reg == kCNT) sync();
  const std::uint32_t word = peek(reg);
  if (reg >= kCCR1 && reg <= kCCR4) {
    // In capture mode, reading the captured value acknowledges it.
    const unsigned ch = (reg - kCCR1) / 4;
    if (is_input(ch) && (sr_ & ccif(ch))) {
      sr_ &= ~ccif(ch);
      update_lines();
    }
  }
  return narrow_read(word, offset, size);
}

void Timer1::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!clocked()) return;
  const std::uint32_t reg = offset & ~3U;
  // A narrow write fills the other bytes from peek(), so SR flags there are written back as they
  // stand and survive; EGR peeks as 0, so it triggers nothing extra.
  const std::uint32_t v = merge_write(peek(reg), offset, value, size);
  const Time now = soc_.sched.now();
  switch (reg) {
  case kCR1: {
    sync();
    const std::uint32_t before = cr1_;
    if ((before & kCen) && !(v & kCen)) phase_ticks_ = ((now - origin_) % period()) / tick_;
    cr1_ = v & 0x3FF;
    if (!(before & kCen) && (v & kCen)) {
      // The prescaler resumes where it stopped.
      origin_ = now - phase_ticks_ * tick_;
      base_time_ = now;
    }
    arm_update_event();
    return;
  }
  case kCR2:
    cr2_ = v & 0x7FFD;
    return;
  case kSMCR:
    smcr_ = v & 0xFFF7;
    return;
  case kDIER:
    dier_ = v & 0x7FFF;
    update_lines();
    arm_update_event();
    return;
  case kSR:
    // Updates up to now must be in sr_ before the clear, or a later sync() would raise UIF for one
    // that software had just cleared.
    sync();
    sr_ &= v | ~kSrMask; // rc_w0
    update_lines();
    arm_update_event();
    return;
  case kEGR:
    sync();
    // Runs before the channel loop, so a write with UG and a capture bit captures 0.
    if (v & kUg) reinitialise();
    for (unsigned ch = 0; ch < 4; ++ch) {
      if (!(v & (1U << (ch + 1)))) continue;
      if (is_input(ch))
        capture(ch);
      else
        sr_ |= ccif(ch);
    }
    if (v & kComg) sr_ |= kComif;
    if (v & kTg) sr_ |= kTif;
    if (v & kBg) sr_ |= kBif;
    update_lines();
    arm_update_event();
    return;
  case kCCMR1:
    ccmr_[0] = v & 0xFFFF;
    return;
  case kCCMR2:
    ccmr_[1] = v & 0xFFFF;
    return;
  case kCCER:
    ccer_ = v & 0xBFFF;
    return;
  case kCNT:
    // Takes effect at once; the prescaler keeps its phase.
    sync();
    cnt_base_ = v & 0xFFFF;
    base_time_ = now;
    arm_update_event();
    return;
  case kPSC:
    // Earlier updates must be booked before psc_ differs from psc_active_, or count_updates()
    // would take them as the moment to apply the new value.
    sync();
    psc_ = v & 0xFFFF; // preloaded: effective from the next update
    arm_update_event();
    return;
  case kARR:
    sync();
    arr_ = v & 0xFFFF;
    // Without ARPE the new limit applies at once. If CNT is 500 and ARR becomes 100, the counter
    // first runs on to 0xFFFF, 65036 counts to the wrap.
    if (!(cr1_ & kArpe)) arr_active_ = arr_;
    arm_update_event();
    return;
  case kRCR:
    sync();
    rcr_ = v & 0xFF;
    arm_update_event();
    return;
  case kBDTR:
    bdtr_ = v & 0xFFFF;
    return;
  case kDCR:
    dcr_ = v & 0x1F1F;
    return;
  default:
    break;
  }
  if (reg >= kCCR1 && reg <= kCCR4) {
    const unsigned ch = (reg - kCCR1) / 4;
    if (!is_input(ch)) ccr_[ch] = v & 0xFFFF; // read-only in capture mode
  }
}

} // namespace vboard
