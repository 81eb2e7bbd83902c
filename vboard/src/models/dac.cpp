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

Dac::Dac(Soc soc) : soc_(soc) {
  apb1_cycle_ = period_of(soc_.clocks.pclk1_hz());
  soc_.clocks.on_change([this] { apb1_cycle_ = period_of(soc_.clocks.pclk1_hz()); });
}

std::uint32_t Dac::peek(std::uint32_t offset) const {
  const std::uint32_t d1 = ch_[0].dhr, d2 = ch_[1].dhr;
  switch (offset & ~3U) {
  case kCR:
    return cr_;
  case kSWTRIGR: {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 2; ++i)
      if (ch_[i].swtrig && !moved(ch_[i])) w |= 1U << i;
    return w;
  }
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
    return dor(1);
  case kDOR2:
    return dor(2);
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
        start_move(ch, true);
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
  Channel &c = ch_[ch == 2 ? 1 : 0];
  settle(c);
  c.dhr = static_cast<std::uint16_t>(dhr);
  // Without a trigger the output register follows one APB1 clock later; with
  // one, the data wait in DHR for it.
  if (!((cr_ >> shift(ch)) & kTen)) start_move(ch, false);
}

// A move that is due has happened: DOR holds DHR. A move not yet due is
// replaced by the next one (it would have taken the newer DHR anyway).
void Dac::settle(Channel &c) {
  if (!moved(c)) return;
  c.dor = c.dhr;
  c.moving = false;
  c.swtrig = false;
}

void Dac::start_move(int ch, bool swtrig) {
  Channel &c = ch_[ch == 2 ? 1 : 0];
  settle(c);
  c.swtrig = swtrig || (c.moving && c.swtrig);
  c.moving = true;
  c.due = soc_.sched.now() + apb1_cycle_;
  changed(ch, c.dhr);
}

void Dac::set_enable(int ch, bool on) {
  // Enabled, the buffered output drives the pin with its analog level;
  // disabled, the pin is left to its GPIO configuration.
  soc_.pins.drive_alternate(kOutPin[ch == 2 ? 1 : 0], on ? Level::analog : Level::floating);
}

} // namespace vboard
