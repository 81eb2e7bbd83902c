// ADC1 and the ADC common block of the STM32F407: the regular sequence
// (scan, continuous, per-channel sampling time, resolution, alignment), the
// end-of-conversion and overrun flags and the ADC interrupt line.
//
// Not modelled: injected conversions (JSQR, JOFRx and JDRx are kept as plain
// registers, JSWSTART starts nothing), the analog watchdog, discontinuous
// mode, hardware triggers, DMA transfers (DMA=1 only switches on overrun
// detection, as nothing drains DR) and the power-up settling time after ADON
// (the HAL waits for it anyway).
#pragma once

#include "vboard/peripheral.h"
#include "vboard/models/scs.h"
#include "vboard/soc.h"

#include <array>
#include <cstdint>

namespace vboard {

class Adc;

// ADCx_COMMON at 0x40012300: CSR mirrors ADC1's status flags, CCR holds the
// ADC clock prescaler and the internal-channel enables.
class AdcCommon final : public Peripheral {
public:
  static constexpr std::uint32_t kBase = 0x40012300;
  explicit AdcCommon(Adc &adc) : adc_(adc) {}
  std::string_view name() const override { return "ADC_COMMON"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;

  std::uint32_t ccr() const;

private:
  Adc &adc_;
};

// What ADC1 and the common block hold, as a plain value: the registers, the
// sequence decoded from them and the counters. A board snapshot copies it.
struct AdcState {
  struct Rank {
    Time duration = 0; // sampling + conversion, in board time
    Pin pin{};
    std::uint8_t channel = 0;
  };

  std::uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0;
  std::array<std::uint32_t, 4> jofr_{};
  std::uint32_t htr_ = 0x0FFF, ltr_ = 0;
  std::uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, jsqr_ = 0;
  std::array<std::uint32_t, 4> jdr_{};
  std::uint32_t dr_ = 0;
  std::uint32_t ccr_ = 0; // the common block's

  // Cached from the registers and the clock so that an end of conversion
  // costs no decoding: it runs about 309,000 times per simulated second.
  std::array<Rank, 16> seq_{};
  std::uint8_t seq_len_ = 1;
  std::uint8_t rank_ = 0;           // rank being converted
  std::uint8_t result_shift_ = 0;   // left alignment
  std::uint16_t full_scale_ = 4095; // by resolution: 4095, 1023, 255, 63
  double code_per_volt_ = 4095 / kVref;
  bool eoc_each_ = false;   // EOCS: EOC after every conversion
  bool ovr_detect_ = false; // EOCS or DMA
  bool scan_ = false, cont_ = false;
  bool running_ = false;
  bool line_ = false;
  // The SR flags whose interrupt CR1 enables. Kept apart from sr_ and cr1_:
  // a flag is cleared just before the line is looked at, and a load that
  // spans a store still in flight waits for it.
  std::uint32_t line_flags_ = 0;
  std::uint64_t conversions_ = 0, overruns_ = 0;
};

class Adc final : public Peripheral, private AdcState {
public:
  using State = AdcState;
  static constexpr std::uint32_t kBase = 0x40012000;
  static constexpr std::uint32_t kRccApb2Bit = 8; // RCC_APB2ENR_ADC1EN

  explicit Adc(Soc soc);
  ~Adc() override { soc_.sched.cancel(event_); }
  Adc(const Adc &) = delete;
  Adc &operator=(const Adc &) = delete;

  std::string_view name() const override { return "ADC1"; }
  // An end-of-conversion interrupt reads SR, CR1 and DR and writes SR: those
  // word accesses are served here, inline; the rest out of line.
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    if (size == 4 && clocked()) [[likely]] {
      if (offset == kSrOffset) return sr_;
      if (offset == kCr1Offset) return cr1_;
      if (offset == kDrOffset) return read_dr();
    }
    return read_other(offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    if (offset == kSrOffset && size == 4 && clocked()) [[likely]] {
      write_sr(value);
      return;
    }
    write_other(offset, value, size);
  }
  // The register as a debugger sees it: no flag is cleared by looking.
  std::uint32_t peek(std::uint32_t offset) const override;

  // The second block to map, at AdcCommon::kBase.
  AdcCommon &common() { return common_; }

  // --- board-facing queries -------------------------------------------
  // OVR as the status register shows it now.
  bool overrun() const { return (sr_ & kOvr) != 0; }
  // Overruns since power-on, whether or not software has cleared them.
  std::uint64_t overruns() const { return overruns_; }
  // Regular results delivered to DR since power-on.
  std::uint64_t conversions() const { return conversions_; }
  // A regular sequence is under way (started and neither stopped nor overrun).
  bool converting() const { return running_; }
  // Duration of the conversion at `rank` (0-based) of the regular sequence.
  Time conversion_time(unsigned rank) const { return seq_[rank & 15U].duration; }

  // Snapshots: the whole state, and back (the conversion event is the
  // scheduler's to restore).
  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) {
    static_cast<State &>(*this) = s;
    forget_samples();
  }

  // Status bits of SR.
  static constexpr std::uint32_t kAwd = 1U << 0, kEoc = 1U << 1, kJeoc = 1U << 2, kJstrt = 1U << 3,
                                 kStrt = 1U << 4, kOvr = 1U << 5;

private:
  friend class AdcCommon;
  static constexpr std::uint32_t kSrOffset = 0x00, kCr1Offset = 0x04, kDrOffset = 0x4C;
  static constexpr std::uint32_t kSrFlags = 0x3F;
  std::uint32_t read_dr() {
    const std::uint32_t word = dr_;
    if (sr_ & kEoc) {
      // Reading the result is what acknowledges it.
      sr_ &= ~kEoc;
      update_line();
    }
    return word;
  }
  // rc_w0: writing 0 clears a flag, writing 1 leaves it.
  void write_sr(std::uint32_t v) {
    sr_ &= v | ~kSrFlags;
    update_line();
  }
  std::uint32_t read_other(std::uint32_t offset, unsigned size);
  void write_other(std::uint32_t offset, std::uint32_t value, unsigned size);
  static void conversion_done(void *self);
  void on_conversion_done();
  void start_sequence();
  void stop();
  void retime(); // sequence, sampling times, resolution or the ADC clock changed
  // The result of converting rank `rank` now: kept per rank while neither
  // the pins' voltages (as far as the pin bank counts them) nor the
  // sequence, resolution or internal-channel enables change.
  std::uint16_t sample(unsigned rank) {
    const std::uint64_t *changes = soc_.pins.analog_changes();
    if (changes != nullptr && sampled_at_[rank] == *changes) [[likely]]
      return sampled_[rank];
    const std::uint16_t code = convert(seq_[rank]);
    sampled_[rank] = code;
    sampled_at_[rank] = changes != nullptr ? *changes : 0;
    return code;
  }
  void forget_samples() { sampled_at_.fill(0); } // the pin bank counts from 1
  std::uint16_t convert(const Rank &r) const;
  void update_line() {
    const bool level = (sr_ & line_flags_) != 0;
    if (level != line_) {
      line_ = level;
      if (scs_ != nullptr)
        scs_->set_line(irq::kAdc, level); // no virtual hop: Scs is final
      else
        soc_.nvic.set_line(irq::kAdc, level);
    }
  }
  bool clocked() const { return (*apb2_word_ >> kRccApb2Bit) & 1U; }

  static constexpr std::uint32_t kAwdIe = 1U << 6, kEocIe = 1U << 5, kJeocIe = 1U << 7,
                                 kOvrIe = 1U << 26, kScan = 1U << 8;
  static constexpr std::uint32_t kAdon = 1U << 0, kCont = 1U << 1, kDma = 1U << 8, kEocs = 1U << 10,
                                 kAlign = 1U << 11, kSwstart = 1U << 30;

  Soc soc_;
  Scs *scs_ = dynamic_cast<Scs *>(&soc_.nvic); // the chip's own NVIC, or nullptr
  std::array<std::uint16_t, 16> sampled_{};
  std::array<std::uint64_t, 16> sampled_at_{};                // the pin bank's count then; 0: none
  const std::uint32_t *apb2_word_ = &soc_.clocks.apb2_word(); // RCC APB2ENR
  AdcCommon common_{*this};
  Event event_{this, &Adc::conversion_done};
};

} // namespace vboard
