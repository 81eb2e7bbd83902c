/*
 * Models the clock controller together with small flash-interface and power-control register
 * blocks. Writes to the control register start or cancel scheduled events, which later set the
 * ready flags of the crystal and the PLL. A write to the configuration register may then select a
 * ready source, after which all bus frequencies are derived again and subscribers are notified.
 * The flash and power blocks mostly just hold values, with a few bits masked or forced.
 */
#include "vboard/models/rcc.h"

namespace vboard {

namespace {
constexpr std::uint32_t kCR = 0x00, kPLLCFGR = 0x04, kCFGR = 0x08, kAHB1ENR = 0x30, kAHB2ENR = 0x34,
                        kAHB3ENR = 0x38, kAPB1ENR = 0x40, kAPB2ENR = 0x44;
constexpr std::uint32_t kHSEON = 1U << 16, kHSERDY = 1U << 17, kHSEBYP = 1U << 18,
                        kPLLON = 1U << 24, kPLLRDY = 1U << 25;
constexpr std::uint32_t kPllSrcHse = 1U << 22;
// AHB prescaler shifts for HPRE 0..15, APB dividers for PPRE 0..7.
constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// These are shifts, not divisors: PPRE 5 gives 2, a division by 4. The AHB table steps from 4 to 6
// because there is no division by 32.
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
} // namespace

Rcc::Rcc(Scheduler &sched, RccOptions options) : sched_(sched), opt_(options) {
  enable_words(ahb1enr_, apb1enr_, apb2enr_);
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
  std::uint32_t word = 0;
  switch (offset & ~3U) {
  case kCR:
    word = cr_;
    break;
  case kPLLCFGR:
    word = pllcfgr_;
    break;
  case kCFGR:
    word = cfgr_;
    break;
  case kAHB1ENR:
    word = ahb1enr_;
    break;
  case kAHB2ENR:
    word = ahb2enr_;
    break;
  case kAHB3ENR:
    word = ahb3enr_;
    break;
  case kAPB1ENR:
    word = apb1enr_;
    break;
  case kAPB2ENR:
    word = apb2enr_;
    break;
  default:
    // Registers without behaviour here are plain storage, indexed by word: offset 0x74 is entry
    // 29.
    word = other_[(offset >> 2) & 63U];
    break;
  }
  return narrow_read(word, offset, size);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3U;
  // The whole word is fetched so that a byte or halfword write keeps the other bytes.
  const std::uint32_t old = read(reg, 4);
  const std::uint32_t v = merge_write(old, offset, value, size);
  switch (reg) {
  case kCR:
    write_cr(v);
    break;
  case kPLLCFGR:
    // Only writable while the PLL is off, as on the chip.
    if ((cr_ & kPLLON) == 0) pllcfgr_ = v & 0x0F437FFFU;
    break;
  case kCFGR: {
    cfgr_ = (cfgr_ & 0x0000000CU) | (v & ~0x0000000CU); // SWS is read-only
    // The switch takes effect when the selected source is ready.
    const std::uint32_t sw = v & 3U;
    // SW 3 matches no source, so SWS keeps its value. With the PLL ready, writing SW 2 sets SWS to
    // 2 and the low four bits become 0xA.
    const bool ready =
        (sw == 0 && (cr_ & 2U)) || (sw == 1 && (cr_ & kHSERDY)) || (sw == 2 && (cr_ & kPLLRDY));
    if (ready) cfgr_ = (cfgr_ & ~0x0000000CU) | (sw << 2);
    // Needed even if the source did not switch, since the same write may have changed the
    // prescalers.
    recompute();
    break;
  }
  case kAHB1ENR:
    ahb1enr_ = v;
    break;
  case kAHB2ENR:
    ahb2enr_ = v;
    break;
  case kAHB3ENR:
    ahb3enr_ = v;
    break;
  case kAPB1ENR:
    apb1enr_ = v;
    break;
  case kAPB2ENR:
    apb2enr_ = v;
    break;
  default:
    other_[(offset >> 2) & 63U] = v;
    break;
  }
}

void Rcc::write_cr(std::uint32_t v) {
  const std::uint32_t sws = (cfgr_ >> 2) & 3U;
  // The oscillator that clocks the system (directly or through the PLL)
  // cannot be switched off.
  const bool hse_in_use = sws == 1 || (sws == 2 && (pllcfgr_ & kPllSrcHse));
  // Forced into the request before the edge checks below, so that a refused switch-off neither
  // cancels an event nor clears a ready flag.
  if (hse_in_use) v |= kHSEON;
  if (sws == 2) v |= kPLLON;
  const std::uint32_t rdy_bits = kHSERDY | kPLLRDY | 2U;
  const std::uint32_t prev = cr_;
  // Ready bits come from the current state, so software cannot set them by writing.
  cr_ = (cr_ & rdy_bits) | (v & ~rdy_bits);

  // Only a 0 to 1 edge starts the timer; writing the bit again does not restart the wait. With
  // neither a crystal nor bypass, no event is scheduled and HSERDY stays clear.
  if ((v & kHSEON) && !(prev & kHSEON)) {
    if (opt_.crystal_present || (v & kHSEBYP)) sched_.schedule_in(hse_event_, opt_.crystal_startup);
  } else if (!(v & kHSEON) && (prev & kHSEON)) {
    // Without the cancel, a startup still under way would set HSERDY on a stopped oscillator.
    sched_.cancel(hse_event_);
    cr_ &= ~kHSERDY;
  }
  if ((v & kPLLON) && !(prev & kPLLON)) {
    // Reads cr_ after the HSE step, so a crystal stopped by this same write no longer counts as
    // ready. The internal source always does.
    const bool src_ready = (pllcfgr_ & kPllSrcHse) ? (cr_ & kHSERDY) != 0 : true;
    if (opt_.pll_locks && src_ready) sched_.schedule_in(pll_event_, opt_.pll_lock_time);
  } else if (!(v & kPLLON) && (prev & kPLLON)) {
    sched_.cancel(pll_event_);
    cr_ &= ~kPLLRDY;
  }
}

void Rcc::hse_ready(void *self) {
  auto &r = *static_cast<Rcc *>(self);
  r.cr_ |= kHSERDY;
  // A PLL switched on before its crystal was ready locks now.
  if ((r.cr_ & kPLLON) && !(r.cr_ & kPLLRDY) && (r.pllcfgr_ & kPllSrcHse) && r.opt_.pll_locks &&
      !r.pll_event_.pending())
    r.sched_.schedule_in(r.pll_event_, r.opt_.pll_lock_time);
}

void Rcc::pll_locked(void *self) { static_cast<Rcc *>(self)->cr_ |= kPLLRDY; }

// Multiplies before dividing to keep precision, in 64 bits because 16 MHz times an N of 336
// already exceeds 32. An 8 MHz source with M 8, N 336 and P code 0 (divide by 2) gives 168 MHz. M
// of 0 yields 0 instead of a division by zero.
std::uint32_t Rcc::pll_output_hz() const {
  const std::uint64_t src = (pllcfgr_ & kPllSrcHse) ? kHseHz : kHsiHz;
  const std::uint64_t m = pllcfgr_ & 0x3FU;
  const std::uint64_t n = (pllcfgr_ >> 6) & 0x1FFU;
  const std::uint64_t p = (((pllcfgr_ >> 16) & 3U) + 1U) * 2U;
  if (m == 0) return 0;
  return static_cast<std::uint32_t>(src * n / m / p);
}

void Rcc::recompute() {
  // Uses SWS, the source in effect, not the one requested in SW.
  switch ((cfgr_ >> 2) & 3U) {
  case 1:
    sysclk_ = kHseHz;
    break;
  case 2:
    sysclk_ = pll_output_hz();
    break;
  default:
    sysclk_ = kHsiHz;
    break;
  }
  hclk_ = sysclk_ >> kAhbShift[(cfgr_ >> 4) & 0xFU];
  const unsigned s1 = kApbShift[(cfgr_ >> 10) & 7U];
  const unsigned s2 = kApbShift[(cfgr_ >> 13) & 7U];
  ppre1_div_ = 1U << s1;
  ppre2_div_ = 1U << s2;
  // Both APB clocks divide HCLK, not SYSCLK: 168 MHz with PPRE1 5 gives 42 MHz.
  pclk1_ = hclk_ >> s1;
  pclk2_ = hclk_ >> s2;
  hclk_period_ = period_of(hclk_);
  // Last, so that subscribers reading the frequencies get the new set.
  notify();
}

std::uint32_t FlashIf::read(std::uint32_t offset, unsigned size) {
  std::uint32_t word = 0;
  switch (offset & ~3U) {
  case 0x00:
    word = acr_;
    break;
  case 0x0C:
    word = sr_;
    break;
  case 0x10:
    word = cr_;
    break;
  case 0x14:
    word = optcr_;
    break;
  default:
    break;
  }
  return narrow_read(word, offset, size);
}

void FlashIf::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Writes to the other registers are dropped, so they keep their values.
  if ((offset & ~3U) == 0x00) {
    // LATENCY, PRFTEN, ICEN, DCEN are kept; the cache reset bits read as 0.
    acr_ = merge_write(acr_, offset, value, size) & 0x0000070FU;
  }
}

std::uint32_t Pwr::read(std::uint32_t offset, unsigned size) {
  std::uint32_t word = 0;
  if ((offset & ~3U) == 0x00) word = cr_;
  // Added on each read rather than stored, so no write can clear it.
  if ((offset & ~3U) == 0x04) word = csr_ | (1U << 14); // VOSRDY: regulator settled
  return narrow_read(word, offset, size);
}

void Pwr::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Only writes depend on the clock enable; reads answer without it.
  if (!clocks_.apb1_enabled(28)) return; // PWREN
  if ((offset & ~3U) == 0x00) cr_ = merge_write(cr_, offset, value, size);
  if ((offset & ~3U) == 0x04) csr_ = merge_write(csr_, offset, value, size) & 0x00000300U;
}

} // namespace vboard
