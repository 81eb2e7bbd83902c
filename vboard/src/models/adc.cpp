#include "vboard/models/adc.h"

namespace vboard {

namespace {
constexpr std::uint32_t kSR = 0x00, kCR1 = 0x04, kCR2 = 0x08, kSMPR1 = 0x0C, kSMPR2 = 0x10,
                        kJOFR1 = 0x14, kHTR = 0x24, kLTR = 0x28, kSQR1 = 0x2C, kSQR2 = 0x30,
                        kSQR3 = 0x34, kJSQR = 0x38, kJDR1 = 0x3C, kDR = 0x4C;
constexpr std::uint32_t kCSR = 0x00, kCCR = 0x04, kCDR = 0x08;

// Writable bits of each register (the rest read as 0).
constexpr std::uint32_t kCr1Mask = 0x07C0FFFF;
constexpr std::uint32_t kCr2Mask = 0x3F3F0F03; // SWSTART and JSWSTART are not kept
constexpr std::uint32_t kCcrMask = 0x00C3EF1F;
constexpr std::uint32_t kTsvrefe = 1U << 23, kVbate = 1U << 22;

// SMPx codes to ADC clock cycles of sampling.
constexpr std::uint32_t kSamplingCycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
// Conversion cycles after sampling by RES: 12, 10, 8 and 6 bits.
constexpr std::uint32_t kConversionCycles[4] = {12, 10, 8, 6};
constexpr std::uint16_t kFullScale[4] = {4095, 1023, 255, 63};
// Left alignment puts the result at the top of the halfword, except a 6-bit
// result, which goes to the top of the low byte.
constexpr std::uint8_t kLeftShift[4] = {4, 6, 8, 2};

// ADC1 inputs 0..15 on the package pins; 16..18 are internal.
constexpr Pin channel_pin(unsigned ch) {
  if (ch < 8) return PA(static_cast<std::uint8_t>(ch));
  if (ch < 10) return PB(static_cast<std::uint8_t>(ch - 8));
  if (ch < 16) return PC(static_cast<std::uint8_t>(ch - 10));
  return Pin{0xFF, static_cast<std::uint8_t>(ch)};
}

// Internal sources at room temperature and a fresh coin cell: temperature
// sensor 0.76 V, reference 1.21 V, VBAT (3.0 V) through its halving bridge.
constexpr double kTempSensorVolts = 0.76, kVrefintVolts = 1.21, kVbatVolts = 3.0 / 2.0;
} // namespace

// --- ADC1 ---------------------------------------------------------------

Adc::Adc(Soc soc) : soc_(soc) {
  retime();
  soc_.clocks.on_change([this] { retime(); });
}

std::uint32_t Adc::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
  case kSR:
    return sr_;
  case kCR1:
    return cr1_;
  case kCR2:
    return cr2_;
  case kSMPR1:
    return smpr1_;
  case kSMPR2:
    return smpr2_;
  case kHTR:
    return htr_;
  case kLTR:
    return ltr_;
  case kSQR1:
    return sqr1_;
  case kSQR2:
    return sqr2_;
  case kSQR3:
    return sqr3_;
  case kJSQR:
    return jsqr_;
  case kDR:
    return dr_;
  default:
    break;
  }
  const std::uint32_t reg = offset & ~3U;
  if (reg >= kJOFR1 && reg < kHTR) return jofr_[(reg - kJOFR1) / 4];
  if (reg >= kJDR1 && reg < kDR) return jdr_[(reg - kJDR1) / 4];
  return 0;
}

std::uint32_t Adc::read_other(std::uint32_t offset, unsigned size) {
  if (!clocked()) return 0;
  if ((offset & ~3U) == kDR) return narrow_read(read_dr(), offset, size);
  return narrow_read(peek(offset), offset, size);
}

void Adc::write_other(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!clocked()) return;
  const std::uint32_t reg = offset & ~3U;
  const std::uint32_t v = merge_write(peek(reg), offset, value, size);
  switch (reg) {
  case kSR:
    write_sr(v);
    return;
  case kCR1:
    cr1_ = v & kCr1Mask;
    line_flags_ = ((cr1_ & kEocIe) ? kEoc : 0U) | ((cr1_ & kOvrIe) ? kOvr : 0U) |
                  ((cr1_ & kJeocIe) ? kJeoc : 0U) | ((cr1_ & kAwdIe) ? kAwd : 0U);
    retime();
    update_line();
    return;
  case kCR2: {
    const std::uint32_t before = cr2_;
    cr2_ = v & kCr2Mask;
    retime();
    if (!(cr2_ & kAdon)) {
      // Powering down aborts whatever is converting.
      if (before & kAdon) stop();
      return;
    }
    // SWSTART is cleared by hardware as the conversion starts; a start
    // while a sequence is under way, or while the ADC is off, is lost.
    if ((v & kSwstart) && (before & kAdon) && !running_) start_sequence();
    return;
  }
  case kSMPR1:
    smpr1_ = v & 0x07FFFFFF;
    break;
  case kSMPR2:
    smpr2_ = v & 0x3FFFFFFF;
    break;
  case kHTR:
    htr_ = v & 0x0FFF;
    return;
  case kLTR:
    ltr_ = v & 0x0FFF;
    return;
  case kSQR1:
    sqr1_ = v & 0x00FFFFFF;
    break;
  case kSQR2:
    sqr2_ = v & 0x3FFFFFFF;
    break;
  case kSQR3:
    sqr3_ = v & 0x3FFFFFFF;
    break;
  case kJSQR:
    jsqr_ = v & 0x003FFFFF;
    return;
  default:
    if (reg >= kJOFR1 && reg < kHTR) jofr_[(reg - kJOFR1) / 4] = v & 0x0FFF;
    return; // JDRx and DR are read-only
  }
  retime();
}

void Adc::retime() {
  const std::uint32_t pclk2 = soc_.clocks.pclk2_hz();
  const std::uint64_t div = 2U * (((common_.ccr() >> 16) & 3U) + 1U);
  const std::uint32_t res = (cr1_ >> 24) & 3U;
  scan_ = (cr1_ & kScan) != 0;
  cont_ = (cr2_ & kCont) != 0;
  eoc_each_ = (cr2_ & kEocs) != 0;
  ovr_detect_ = (cr2_ & (kEocs | kDma)) != 0;
  full_scale_ = kFullScale[res];
  code_per_volt_ = full_scale_ / kVref;
  result_shift_ = (cr2_ & kAlign) ? kLeftShift[res] : std::uint8_t{0};
  forget_samples();
  seq_len_ = scan_ ? static_cast<std::uint8_t>(((sqr1_ >> 20) & 0xFU) + 1U) : 1;
  for (unsigned rank = 0; rank < 16; ++rank) {
    const std::uint32_t sqr = rank < 6 ? sqr3_ : rank < 12 ? sqr2_ : sqr1_;
    const unsigned ch = (sqr >> (5U * (rank % 6U))) & 0x1FU;
    const std::uint32_t smp = ch < 10   ? (smpr2_ >> (3U * ch)) & 7U
                              : ch < 19 ? (smpr1_ >> (3U * (ch - 10U))) & 7U
                                        : 0U;
    const std::uint64_t cycles = kSamplingCycles[smp] + kConversionCycles[res];
    Rank &r = seq_[rank];
    r.channel = static_cast<std::uint8_t>(ch);
    r.pin = channel_pin(ch);
    r.duration = pclk2 == 0 ? 1 : (cycles * div * kTimeHz + pclk2 / 2) / pclk2;
  }
}

void Adc::start_sequence() {
  rank_ = 0;
  running_ = true;
  sr_ |= kStrt;
  soc_.sched.schedule_in(event_, seq_[0].duration);
}

void Adc::stop() {
  running_ = false;
  soc_.sched.cancel(event_);
}

std::uint16_t Adc::convert(const Rank &r) const {
  double volts = 0.0;
  if (r.channel < 16) {
    volts = soc_.pins.analog_volts(r.pin);
  } else if (r.channel == 16 || r.channel == 17) {
    // Temperature sensor and VREFINT are connected only while TSVREFE is set.
    if (common_.ccr() & kTsvrefe) volts = r.channel == 16 ? kTempSensorVolts : kVrefintVolts;
  } else if (r.channel == 18) {
    if (common_.ccr() & kVbate) volts = kVbatVolts;
  }
  // Rounded to the nearest code, clamped to the converter's range.
  const double code = volts * code_per_volt_ + 0.5;
  if (!(code >= 1.0)) return 0;
  if (code >= full_scale_) return full_scale_;
  return static_cast<std::uint16_t>(code);
}

void Adc::conversion_done(void *self) { static_cast<Adc *>(self)->on_conversion_done(); }

void Adc::on_conversion_done() {
  const bool end_of_sequence = rank_ + 1U >= seq_len_;
  if (ovr_detect_ && (sr_ & kEoc)) {
    // The previous result was never read: this one is lost and the regular
    // sequence stops until software starts it again.
    sr_ |= kOvr;
    ++overruns_;
    running_ = false;
    update_line();
    return;
  }
  dr_ = static_cast<std::uint32_t>(sample(rank_)) << result_shift_;
  ++conversions_;
  if (eoc_each_ || end_of_sequence) sr_ |= kEoc;
  update_line();

  if (end_of_sequence) {
    if (!cont_) {
      running_ = false;
      return;
    }
    rank_ = 0;
  } else {
    ++rank_;
  }
  // The next conversion starts as this one ends.
  sr_ |= kStrt;
  soc_.sched.schedule_in(event_, seq_[rank_].duration);
}

// --- common block ---------------------------------------------------------

std::uint32_t AdcCommon::ccr() const { return adc_.ccr_; }

std::uint32_t AdcCommon::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
  case kCSR:
    return adc_.sr_ & Adc::kSrFlags; // ADC1's flags; ADC2 and ADC3 are absent
  case kCCR:
    return adc_.ccr_;
  case kCDR:
    return 0; // dual and triple modes are not in use
  default:
    return 0;
  }
}

std::uint32_t AdcCommon::read(std::uint32_t offset, unsigned size) {
  if (!adc_.clocked()) return 0;
  return narrow_read(peek(offset), offset, size);
}

void AdcCommon::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!adc_.clocked()) return;
  if ((offset & ~3U) != kCCR) return; // CSR and CDR are read-only
  adc_.ccr_ = merge_write(adc_.ccr_, offset, value, size) & kCcrMask;
  adc_.retime();
}

} // namespace vboard
