#include "vboard/models/dac.h"

namespace vboard {

namespace {
constexpr std::uint32_t kCR = 0x00, kSWTRIGR = 0x04, kDHR12R1 = 0x08, kDHR12L1 = 0x0C,
                        kDHR8R1 = 0x10, kDHR12R2 = 0x14, kDHR12L2 = 0x18, kDHR8R2 = 0x1C,
                        kDHR12RD = 0x20, kDHR12LD = 0x24, kDHR8RD = 0x28, kDOR1 = 0x2C,
                        kDOR2 = 0x30, kSR = 0x34;
constexpr std::uint32_t kCrMask = 0x3FFF3FFF;
constexpr std::uint32_t kSrMask = (1U << 13) | (1U << 29); // DMAUDR1, DMAUDR2
constexpr std::uint32_t kTselSoftware = 7;
const Pin kOutPin[2] = {PA(4), PA(5)};
} // namespace

Dac::Dac(Soc soc) : soc_(soc) {}

std::uint32_t Dac::peek(std::uint32_t offset) const {
  const std::uint32_t d1 = ch_[0].dhr, d2 = ch_[1].dhr;
  switch (offset & ~3U) {
  case kCR:
    return cr_;
  case kSWTRIGR:
    return swtrigr_;
  case kDHR12R1:
    return d1;
  case kDHR12L1:
    return d1 << 4;
  case kDHR8R1:
    return d1 >> 4;
  case kDHR12R2:
    return d2;
  case kDHR12L2:
    return d2 << 4;
  case kDHR8R2:
    return d2 >> 4;
  case kDHR12RD:
    return d1 | d2 << 16;
  case kDHR12LD:
    return d1 << 4 | d2 << 20;
  case kDHR8RD:
    return d1 >> 4 | (d2 >> 4) << 8;
  case kDOR1:
    return ch_[0].dor;
  case kDOR2:
    return ch_[1].dor;
  case kSR:
    return sr_;
  default:
    return 0;
  }
}

std::uint32_t Dac::read(std::uint32_t offset, unsigned size) {
  if (!clocked()) return 0;
  return narrow_read(peek(offset), offset, size);
}

void Dac::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!clocked()) return;
  const std::uint32_t reg = offset & ~3U;
  const std::uint32_t v = merge_write(peek(reg), offset, value, size);
  switch (reg) {
  case kCR: {
    const std::uint32_t before = cr_;
    cr_ = v & kCrMask;
    for (int ch = 1; ch <= 2; ++ch)
      if (((before ^ cr_) >> shift(ch)) & kEn) set_enable(ch, enabled(ch));
    return;
  }
  case kSWTRIGR:
    for (int ch = 1; ch <= 2; ++ch) {
      const std::uint32_t c = cr_ >> shift(ch);
      const bool software_trigger = (c & kTen) && ((c >> 3) & 7U) == kTselSoftware;
      if ((v >> (ch - 1)) & 1U && software_trigger) {
        // SWTRIGx reads 1 until DOR has taken the data.
        swtrigr_ |= 1U << (ch - 1);
        soc_.sched.schedule_in(event(ch), apb1_cycle());
      }
    }
    return;
  case kDHR12R1:
    load(1, v & 0xFFF);
    return;
  case kDHR12L1:
    load(1, (v >> 4) & 0xFFF);
    return;
  case kDHR8R1:
    load(1, (v & 0xFF) << 4);
    return;
  case kDHR12R2:
    load(2, v & 0xFFF);
    return;
  case kDHR12L2:
    load(2, (v >> 4) & 0xFFF);
    return;
  case kDHR8R2:
    load(2, (v & 0xFF) << 4);
    return;
  case kDHR12RD:
    load(1, v & 0xFFF);
    load(2, (v >> 16) & 0xFFF);
    return;
  case kDHR12LD:
    load(1, (v >> 4) & 0xFFF);
    load(2, (v >> 20) & 0xFFF);
    return;
  case kDHR8RD:
    load(1, (v & 0xFF) << 4);
    load(2, ((v >> 8) & 0xFF) << 4);
    return;
  case kSR:
    sr_ &= ~(v & kSrMask);
    return; // rc_w1
  default:
    return; // DOR1 and DOR2 are read-only
  }
}

void Dac::load(int ch, std::uint32_t dhr) {
  ch_[ch == 2 ? 1 : 0].dhr = static_cast<std::uint16_t>(dhr);
  // Without a trigger the output register follows one APB1 clock later; with
  // one, the data wait in DHR for it.
  if (!((cr_ >> shift(ch)) & kTen)) soc_.sched.schedule_in(event(ch), apb1_cycle());
}

void Dac::transfer1(void *self) { static_cast<Dac *>(self)->transfer(1); }
void Dac::transfer2(void *self) { static_cast<Dac *>(self)->transfer(2); }

void Dac::transfer(int ch) {
  Channel &c = ch_[ch == 2 ? 1 : 0];
  c.dor = c.dhr;
  swtrigr_ &= ~(1U << (ch - 1));
  changed(ch, c.dor);
}

void Dac::set_enable(int ch, bool on) {
  // Enabled, the buffered output drives the pin with its analog level;
  // disabled, the pin is left to its GPIO configuration.
  soc_.pins.drive_alternate(kOutPin[ch == 2 ? 1 : 0], on ? Level::analog : Level::floating);
}

} // namespace vboard
