// TIM1, the advanced-control timer of the STM32F407, as an input-capture
// timer: prescaler, up-counter with auto-reload and repetition counter,
// update flag and interrupt, and four capture channels with polarity, input
// prescaler and the digital input filter.
//
// The counter is never stepped: CNT is derived from the time of the last
// write (or start) and the prescaler phase, and the update flag likewise.
// Events are scheduled only for an update interrupt someone waits for, for a
// preloaded PSC/ARR/RCR that takes effect at the next update, and for an
// input edge that is still passing its filter.
//
// Not modelled: down and centre-aligned counting, one-pulse mode, slave
// modes and external clocks, output compare and PWM outputs, complementary
// outputs and break, DMA requests and the DMA burst register, capture from
// TRC. Capture inputs come from PE9, PE11, PE13 and PE14 (AF1); the PA8..PA11
// alternatives are not wired.
#pragma once

#include "vboard/peripheral.h"
#include "vboard/soc.h"

#include <array>
#include <cstdint>

namespace vboard {

namespace irq {
inline constexpr int kTim1Brk = 24, kTim1Up = 25, kTim1TrgCom = 26;
}

// What TIM1 holds, as a plain value (a board snapshot copies it).
struct Timer1State {
  std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0, bdtr_ = 0, dcr_ = 0;
  std::array<std::uint32_t, 2> ccmr_{};
  std::array<std::uint32_t, 4> ccr_{};
  std::uint32_t psc_ = 0, arr_ = 0xFFFF, rcr_ = 0;                      // preload registers
  std::uint32_t psc_active_ = 0, arr_active_ = 0xFFFF, rcr_active_ = 0; // shadow registers
  std::array<std::uint8_t, 4> icpsc_count_{};                           // input prescaler

  // CNT was `cnt_base_` at `base_time_`; prescaler boundaries fall at
  // `origin_` + k * period(). `phase_ticks_` keeps the prescaler's position
  // while the counter is stopped.
  std::uint32_t cnt_base_ = 0;
  Time base_time_ = 0, origin_ = 0;
  std::uint64_t phase_ticks_ = 0;
  std::uint64_t rep_left_ = 1;     // overflows until the next update event
  Time tick_ = 0;                  // one kernel clock cycle
  Time filter_origin_ = 0;         // start of the filters' sampling grid
  std::array<bool, 4> lines_{};    // BRK, UP, TRG_COM, CC as last driven
  std::array<bool, 4> filtered_{}; // each input filter's output level
};

class Timer1 final : public Peripheral, private Timer1State {
public:
  using State = Timer1State;
  static constexpr std::uint32_t kBase = 0x40010000;
  static constexpr std::uint32_t kRccApb2Bit = 0; // RCC_APB2ENR_TIM1EN
  static constexpr Pin kChannelPins[4] = {PE(9), PE(11), PE(13), PE(14)};

  explicit Timer1(Soc soc);
  ~Timer1() override;
  Timer1(const Timer1 &) = delete;
  Timer1 &operator=(const Timer1 &) = delete;

  std::string_view name() const override { return "TIM1"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // The register as a debugger sees it: CNT and SR as of now, and reading
  // CCRx does not clear its capture flag.
  std::uint32_t peek(std::uint32_t offset) const override;

  // Status bits of SR.
  static constexpr std::uint32_t kUif = 1U << 0, kComif = 1U << 5, kTif = 1U << 6, kBif = 1U << 7;
  static constexpr std::uint32_t ccif(unsigned ch) { return 1U << (ch + 1); } // ch 0..3
  static constexpr std::uint32_t ccof(unsigned ch) { return 1U << (ch + 9); }

  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) { static_cast<State &>(*this) = s; }

private:
  // One timer input TIx after its filter.
  struct Input {
    Input() = default;
    Timer1 *timer = nullptr;
    std::uint8_t index = 0;
    Event accept{this, &Input::accepted};
    static void accepted(void *self);
  };

  // The counter as of `now`: brings CNT, UIF and the repetition counter up
  // to date and applies preloaded registers at an update.
  struct Counter {
    std::uint32_t cnt = 0;
    std::uint64_t wraps = 0;
  };
  Counter count_at(Time now) const;
  void sync();
  void count_updates(std::uint64_t wraps);
  void apply_preload();
  void reinitialise(); // UG
  Time next_update_time() const;
  void arm_update_event();
  static void update_due(void *self);

  void on_pin(unsigned input, bool level);
  void on_filtered_edge(unsigned input, bool level);
  void capture(unsigned ch);
  Time sample_period(unsigned input, unsigned &samples) const;
  void retime(); // the kernel clock changed
  void update_lines();
  bool clocked() const { return soc_.clocks.apb2_enabled(kRccApb2Bit); }
  bool running() const { return cr1_ & kCen; }
  bool is_input(unsigned ch) const { return ((ccmr_[ch / 2] >> (8 * (ch % 2))) & 3U) != 0; }
  Time period() const { return (psc_active_ + 1ULL) * tick_; }
  bool preload_pending() const {
    return psc_ != psc_active_ || arr_ != arr_active_ || rcr_ != rcr_active_;
  }

  static constexpr std::uint32_t kCen = 1U << 0, kUdis = 1U << 1, kUrs = 1U << 2, kArpe = 1U << 7;

  Soc soc_;
  Event update_event_{this, &Timer1::update_due};
  std::array<Input, 4> inputs_{};
};

} // namespace vboard
