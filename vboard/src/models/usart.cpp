#include "vboard/models/usart.h"

#include <algorithm>

namespace vboard {

namespace {
constexpr std::uint32_t kSR = 0x00, kDR = 0x04, kBRR = 0x08, kCR1 = 0x0C, kCR2 = 0x10, kCR3 = 0x14,
                        kGTPR = 0x18;
// CR1
constexpr std::uint32_t kRe = 1U << 2, kTe = 1U << 3, kIdleie = 1U << 4, kRxneie = 1U << 5,
                        kTcie = 1U << 6, kTxeie = 1U << 7, kPeie = 1U << 8, kM = 1U << 12,
                        kUe = 1U << 13, kOver8 = 1U << 15;
// CR2
constexpr std::uint32_t kCpol = 1U << 10, kClken = 1U << 11;
// CR3
constexpr std::uint32_t kEie = 1U << 0, kDmar = 1U << 6;
// SR: flags software clears by writing 0; the rest only change by hardware
// or by the SR-then-DR sequence.
constexpr std::uint32_t kSrRcw0 = (1U << 5) | (1U << 6) | (1U << 8) | (1U << 9);
constexpr std::uint32_t kSrSequence =
    Usart::kPe | Usart::kFe | Usart::kNf | Usart::kOre | Usart::kIdle;
// A line with no configured rate runs at 9600 baud, 8N1: 10 bits.
constexpr Time kDefaultFrame = 10 * kTimeHz / 9600;
} // namespace

Usart::Usart(Soc soc, const UsartConfig &config) : soc_(soc), config_(config) {}

// --- timing -----------------------------------------------------------------

Time Usart::bit_time() const {
  const std::uint32_t pclk1 = soc_.clocks.pclk1_hz();
  if (brr_ == 0 || pclk1 == 0) return 0;
  // One bit is 16 (8) times USARTDIV clocks: with 16-fold oversampling that
  // is BRR itself; with 8-fold the fraction has three bits.
  const std::uint64_t clocks =
      (cr1_ & kOver8) ? 8ULL * (brr_ >> 4) + (brr_ & 7U) : std::uint64_t{brr_};
  return (clocks * kTimeHz + pclk1 / 2) / pclk1;
}

Time Usart::frame_time() const {
  const std::uint32_t pclk1 = soc_.clocks.pclk1_hz();
  if (brr_ == 0 || pclk1 == 0) return 0;
  const std::uint64_t clocks =
      (cr1_ & kOver8) ? 8ULL * (brr_ >> 4) + (brr_ & 7U) : std::uint64_t{brr_};
  // Start bit, 8 or 9 data bits (parity included), 1, 0.5, 2 or 1.5 stop
  // bits, counted in half bits.
  constexpr std::uint64_t kStopHalves[4] = {2, 1, 4, 3};
  const std::uint64_t halves = 2 * (1 + ((cr1_ & kM) ? 9 : 8)) + kStopHalves[(cr2_ >> 12) & 3U];
  return (halves * clocks * kTimeHz + pclk1) / (2ULL * pclk1);
}

Time Usart::line_frame_time() const {
  const Time t = frame_time();
  return t == 0 ? kDefaultFrame : t;
}

// --- the RX line ------------------------------------------------------------

void Usart::enqueue(std::uint8_t byte, Time start, RxError error) {
  if (next_error_) {
    error = *next_error_;
    next_error_.reset();
  }
  start = std::max({start, line_free_, soc_.sched.now()});
  const Time end = start + line_frame_time();
  rx_.push_back({byte, error, start, end});
  line_free_ = end;
  if (on_line_byte) on_line_byte(start, byte, (end - start) / 10U, error);
  if (rx_.size() == 1) soc_.sched.schedule(rx_event_, end);
  // A start bit before the idle frame is over means the line never idled.
  if (idle_event_.pending() && start < idle_event_.when()) soc_.sched.cancel(idle_event_);
}

void Usart::receive_byte(std::uint8_t byte, Time start, RxError error) {
  enqueue(byte, start, error);
}

void Usart::send(std::span<const std::uint8_t> bytes, Time gap) {
  Time start = soc_.sched.now();
  for (const std::uint8_t b : bytes) {
    enqueue(b, start, {});
    start = line_free_ + gap;
  }
}

void Usart::inject_error(bool noise) {
  const RxError e{!noise, noise, false};
  const Time now = soc_.sched.now();
  for (Incoming &in : rx_) {
    if (in.start > now) {
      in.error = e;
      return;
    }
  }
  next_error_ = e;
}

bool Usart::receiving() const { return clocked() && (cr1_ & kUe) && (cr1_ & kRe); }

void Usart::rx_done(void *self) { static_cast<Usart *>(self)->on_rx_done(); }

void Usart::on_rx_done() {
  const Incoming in = rx_.front();
  rx_.pop_front();
  if (!rx_.empty()) soc_.sched.schedule(rx_event_, rx_.front().end);
  if (!receiving()) return; // a receiver that is off hears nothing

  if (sr_ & kRxne) {
    // The previous byte is still unread: this one is lost, RDR keeps the old.
    sr_ |= kOre;
    ++overruns_;
  } else {
    rdr_ = in.byte;
    sr_ |= kRxne;
    if (in.error.framing) sr_ |= kFe;
    if (in.error.noise) sr_ |= kNf;
    if (in.error.parity) sr_ |= kPe;
    idle_armed_ = true;
  }
  // The line goes idle if no start bit follows within one frame.
  const Time idle_at = in.end + line_frame_time();
  if (rx_.empty() || rx_.front().start >= idle_at) soc_.sched.schedule(idle_event_, idle_at);
  update_line();
}

void Usart::idle_due(void *self) { static_cast<Usart *>(self)->on_idle(); }

void Usart::on_idle() {
  if (!receiving() || !idle_armed_) return;
  idle_armed_ = false;
  sr_ |= kIdle;
  update_line();
}

// --- transmitter -------------------------------------------------------------

void Usart::try_start_tx() {
  if (tx_busy_ || (sr_ & kTxe) || !clocked() || !(cr1_ & kUe) || !(cr1_ & kTe)) return;
  // TDR moves to the shift register: TXE again, TC only when all is out.
  shift_ = tdr_;
  sr_ |= kTxe;
  sr_ &= ~kTc;
  tx_busy_ = true;
  soc_.sched.schedule_in(tx_event_, line_frame_time());
}

void Usart::tx_done(void *self) { static_cast<Usart *>(self)->on_tx_done(); }

void Usart::on_tx_done() {
  tx_busy_ = false;
  transmitted_.push_back(static_cast<std::uint8_t>(shift_));
  if (!(sr_ & kTxe))
    try_start_tx();
  else
    sr_ |= kTc;
  update_line();
}

// --- pins and interrupt ------------------------------------------------------

void Usart::drive_pins() {
  // TX idles high while the transmitter is on; otherwise the pin is left
  // to its GPIO configuration.
  const bool tx = (cr1_ & kUe) && (cr1_ & kTe);
  if (tx != tx_driven_) {
    tx_driven_ = tx;
    soc_.pins.drive_alternate(config_.tx, tx ? Level::high : Level::floating);
  }
  if (config_.ck) {
    // The clock output rests at CPOL between characters.
    const bool ck = (cr1_ & kUe) && (cr2_ & kClken);
    if (ck || ck != ck_driven_)
      soc_.pins.drive_alternate(*config_.ck, !ck              ? Level::floating
                                             : (cr2_ & kCpol) ? Level::high
                                                              : Level::low);
    ck_driven_ = ck;
  }
}

void Usart::update_line() {
  const bool level = ((cr1_ & kRxneie) && (sr_ & (kRxne | kOre))) ||
                     ((cr1_ & kTxeie) && (sr_ & kTxe)) || ((cr1_ & kTcie) && (sr_ & kTc)) ||
                     ((cr1_ & kIdleie) && (sr_ & kIdle)) || ((cr1_ & kPeie) && (sr_ & kPe)) ||
                     ((cr3_ & kEie) && (cr3_ & kDmar) && (sr_ & (kFe | kNf | kOre)));
  if (level != line_) {
    line_ = level;
    soc_.nvic.set_line(config_.irq, level);
  }
}

// --- registers ---------------------------------------------------------------

std::uint32_t Usart::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
  case kSR:
    return sr_;
  case kDR:
    return rdr_;
  case kBRR:
    return brr_;
  case kCR1:
    return cr1_;
  case kCR2:
    return cr2_;
  case kCR3:
    return cr3_;
  case kGTPR:
    return gtpr_;
  default:
    return 0;
  }
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
  if (!clocked()) return 0;
  const std::uint32_t reg = offset & ~3U;
  const std::uint32_t word = peek(reg);
  if (reg == kSR) {
    sr_seen_ = sr_ & kSrSequence;
  } else if (reg == kDR) {
    // Reading the data acknowledges it, and completes the SR-then-DR
    // sequence that clears the error and idle flags SR showed.
    sr_ &= ~(kRxne | sr_seen_);
    sr_seen_ = 0;
    update_line();
  }
  return narrow_read(word, offset, size);
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!clocked()) return;
  const std::uint32_t reg = offset & ~3U;
  const std::uint32_t v = merge_write(peek(reg), offset, value, size);
  switch (reg) {
  case kSR:
    sr_ &= v | ~kSrRcw0;
    break;
  case kDR:
    // A write completes the sequence for PE (SR then DR read or write).
    sr_ &= ~(sr_seen_ & kPe);
    sr_seen_ = 0;
    tdr_ = v & 0x1FF;
    sr_ &= ~kTxe;
    try_start_tx();
    break;
  case kBRR:
    brr_ = v & 0xFFFF;
    return;
  case kCR1:
    cr1_ = v & 0xBFFF;
    try_start_tx();
    drive_pins();
    break;
  case kCR2:
    cr2_ = v & 0x7F6F;
    drive_pins();
    return;
  case kCR3:
    cr3_ = v & 0x0FFF;
    break;
  case kGTPR:
    gtpr_ = v & 0xFFFF;
    return;
  default:
    return;
  }
  update_line();
}

} // namespace vboard
