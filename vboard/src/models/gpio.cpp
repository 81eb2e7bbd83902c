/*
 * Models the GPIO ports as register words plus, for each pin, a record of who is driving it, and
 * works out from both the level a pin shows. Register writes land in a GpioPort, which refreshes
 * its derived masks and then reports the change. Other models reach pins through Gpio, which reads
 * the same port words to answer queries and sets the drive bits for peripherals and for the
 * outside world. Analog voltages and input listeners are kept per pin in Gpio, apart from the port
 * registers. Ports missing from the package are null entries, so a query on one gives a neutral
 * answer.
 */
#include "vboard/models/gpio.h"

namespace vboard {

GpioPort::GpioPort(int index, const ClockTree &clocks)
    : index_(index), enable_word_(&clocks.ahb1_word()) {
  name_[4] = static_cast<char>('A' + index);
  // Reset state: the debug port's pins are claimed by it.
  if (index == 0) {
    // Two bits per pin: 0xA8 in the top byte puts pins 15, 14 and 13 in alternate mode (code 2).
    // The pulls below are up, down and up for the same pins.
    moder = 0xA8000000;
    ospeedr = 0x0C000000;
    pupdr = 0x64000000;
  } else if (index == 1) {
    // Pins 4 and 3 start in alternate mode; only pin 4 has a pull-up.
    moder = 0x00000280;
    ospeedr = 0x000000C0;
    pupdr = 0x00000100;
  }
  // The masks derive from the values just set, so this must come after them.
  decode();
}

// Rebuilds the per-pin masks from MODER and PUPDR. Input and analog pins end up in neither mode
// mask, and a pull-down is not recorded. For example, MODER 0x280 gives an af_mask_ of 0x0018.
void GpioPort::decode() {
  out_mask_ = af_mask_ = pullup_mask_ = 0;
  for (unsigned n = 0; n < 16; ++n) {
    const unsigned m = (moder >> (2U * n)) & 3U;
    if (m == 1) out_mask_ |= static_cast<std::uint16_t>(1U << n);
    if (m == 2) af_mask_ |= static_cast<std::uint16_t>(1U << n);
    if (((pupdr >> (2U * n)) & 3U) == 1) pullup_mask_ |= static_cast<std::uint16_t>(1U << n);
  }
}

std::uint32_t GpioPort::read_other(std::uint32_t offset, unsigned size) const {
  if (!clocked()) return 0;
  std::uint32_t word = 0;
  switch (offset & ~3U) {
  case 0x00:
    word = moder;
    break;
  case 0x04:
    word = otyper;
    break;
  case 0x08:
    word = ospeedr;
    break;
  case 0x0C:
    word = pupdr;
    break;
  case 0x10:
    word = idr();
    break;
  case 0x14:
    word = odr;
    break;
  case 0x18:
    word = 0;
    break; // BSRR reads as 0
  case 0x1C:
    word = lckr;
    break;
  case 0x20:
    word = afr[0];
    break;
  case 0x24:
    word = afr[1];
    break;
  default:
    break;
  }
  return narrow_read(word, offset, size);
}

void GpioPort::write_other(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!clocked()) return;
  const std::uint32_t reg = offset & ~3U;
  // Handled before the merge below because BSRR has no stored word: bits outside the written bytes
  // must count as zero, meaning no action. A halfword 0x0001 written at offset 0x1A becomes
  // 0x00010000.
  if (reg == kBsrr) {
    // Bit set/reset: a halfword write to the upper half is a reset.
    std::uint32_t v = value;
    if (size == 2 && (offset & 2U)) v <<= 16;
    if (size == 1) v <<= 8U * (offset & 3U);
    set_reset(v);
    return;
  }
  std::uint32_t *r = nullptr;
  switch (reg) {
  case 0x00:
    r = &moder;
    break;
  case 0x04:
    r = &otyper;
    break;
  case 0x08:
    r = &ospeedr;
    break;
  case 0x0C:
    r = &pupdr;
    break;
  case 0x14:
    r = &odr;
    break;
  case 0x1C:
    r = &lckr;
    break;
  case 0x20:
    r = &afr[0];
    break;
  case 0x24:
    r = &afr[1];
    break;
  default:
    // IDR and unknown offsets end here, without a change report.
    return;
  }
  *r = merge_write(*r, offset, value, size);
  // These two have one bit per pin, so the upper halfword is dropped.
  if (r == &odr || r == &otyper) *r &= 0xFFFFU;
  // Must precede changed(), so that whatever reacts to the change finds masks matching the new
  // registers.
  if (r == &moder || r == &pupdr) decode();
  changed();
}

Gpio::Gpio(const ClockTree &clocks) {
  count_analog_changes(analog_changes_);
  for (int i = 0; i < kPorts; ++i) {
    // The slots stay null rather than being closed up, so a port number can index ports_ directly.
    if (i == 5 || i == 6) continue; // no ports F and G on this package
    ports_[static_cast<std::size_t>(i)] = std::make_unique<GpioPort>(i, clocks);
  }
}

Gpio::~Gpio() = default;

// The context pointer is stored as given, so it must stay valid for as long as the ports may call
// the hook.
void Gpio::set_change_hook(ChangeHook fn, void *ctx) {
  for (auto &port : ports_)
    if (port) {
      port->hook_ = fn;
      port->hook_ctx_ = ctx;
    }
}

void Gpio::changed(int port) const {
  if (const GpioPort *p = ports_[static_cast<std::size_t>(port)].get()) p->changed();
}

// Of the per-pin data only the voltages are saved; listeners are wiring, not state, and stay as
// they are across a restore.
Gpio::State Gpio::save() const {
  State s;
  for (std::size_t i = 0; i < ports_.size(); ++i)
    if (ports_[i]) s.ports[i] = ports_[i]->save();
  for (std::size_t i = 0; i < pins_.size(); ++i)
    s.volts[i] = pins_[i].volts;
  return s;
}

void Gpio::restore(const State &s) {
  for (std::size_t i = 0; i < ports_.size(); ++i)
    if (ports_[i]) ports_[i]->restore(s.ports[i]);
  for (std::size_t i = 0; i < pins_.size(); ++i)
    pins_[i].volts = s.volts[i];
  // One step covers all the voltages replaced above, even if none of them differs.
  ++analog_changes_;
}

PinMode Gpio::mode(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return PinMode::input;
  // The cast relies on PinMode having the values of the MODER codes, 0 to 3.
  return static_cast<PinMode>((port->moder >> (2U * p.num)) & 3U);
}

std::uint8_t Gpio::alternate(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return 0;
  // Four bits per pin, eight pins per word: pin 10 is in afr[1] at bit 8.
  return static_cast<std::uint8_t>((port->afr[p.num / 8U] >> (4U * (p.num % 8U))) & 0xFU);
}

Pull Gpio::pull(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return Pull::none;
  const unsigned v = (port->pupdr >> (2U * p.num)) & 3U;
  // The remaining code, 3, counts as no pull.
  return v == 1 ? Pull::up : v == 2 ? Pull::down : Pull::none;
}

std::uint8_t Gpio::speed(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return 0;
  return static_cast<std::uint8_t>((port->ospeedr >> (2U * p.num)) & 3U);
}

bool Gpio::open_drain(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  return port != nullptr && ((port->otyper >> p.num) & 1U);
}

bool Gpio::output_bit(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  return port != nullptr && ((port->odr >> p.num) & 1U);
}

// Resolves the drivers in order of strength: the pin's own output or peripheral, then the external
// drive, then the pull. A push-pull output therefore hides whatever is driven from outside, while
// an open-drain output at 1 lets it through.
Level Gpio::level(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return Level::floating;
  const std::uint32_t bit = 1U << p.num;
  switch (mode(p)) {
  case PinMode::output:
    if (open_drain(p) && output_bit(p)) break; // released: falls through to pulls
    return output_bit(p) ? Level::high : Level::low;
  case PinMode::alternate:
    // A peripheral that is not driving the pin leaves it to the external drive and pulls, like an
    // input.
    if (port->alt_driven & bit) return (port->alt_high & bit) ? Level::high : Level::low;
    break;
  case PinMode::analog:
    return Level::analog;
  case PinMode::input:
    break;
  }
  if (port->ext_driven & bit) return (port->ext_high & bit) ? Level::high : Level::low;
  switch (pull(p)) {
  case Pull::up:
    return Level::high;
  case Pull::down:
    return Level::low;
  case Pull::none:
    break;
  }
  return Level::floating;
}

bool Gpio::input_level(Pin p) const {
  const GpioPort *port = ports_[p.port].get();
  return port != nullptr && ((port->idr() >> p.num) & 1U);
}

double Gpio::analog_volts(Pin p) const { return state(p).volts; }

void Gpio::on_input_change(Pin p, std::function<void(bool)> fn) {
  state(p).listeners.push_back(std::move(fn));
}

// Records what a peripheral puts on the pin; level() uses it only in alternate mode, so it may be
// set before the mode is. Analog and floating both clear the two bits. Input listeners are not
// called from here.
void Gpio::drive_alternate(Pin p, Level level) {
  GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return;
  const auto bit = static_cast<std::uint16_t>(1U << p.num);
  const bool driven = level == Level::high || level == Level::low;
  port->alt_driven =
      static_cast<std::uint16_t>(driven ? port->alt_driven | bit : port->alt_driven & ~bit);
  port->alt_high = static_cast<std::uint16_t>(level == Level::high ? port->alt_high | bit
                                                                   : port->alt_high & ~bit);
  changed(p.port);
}

// An empty level releases the pin, while true or false drives it.
void Gpio::drive(Pin p, std::optional<bool> level) {
  GpioPort *port = ports_[p.port].get();
  if (port == nullptr) return;
  // Sampled before the masks change, so that listeners hear only of real changes in the input, not
  // of a repeated drive to the same level.
  const bool before = input_level(p);
  const auto bit = static_cast<std::uint16_t>(1U << p.num);
  port->ext_driven =
      static_cast<std::uint16_t>(level ? port->ext_driven | bit : port->ext_driven & ~bit);
  port->ext_high =
      static_cast<std::uint16_t>(level && *level ? port->ext_high | bit : port->ext_high & ~bit);
  const bool after = input_level(p);
  // Reported even when the input reads the same, and before the listeners run.
  changed(p.port);
  if (before != after)
    for (auto &fn : state(p).listeners)
      fn(after);
}

void Gpio::set_analog(Pin p, double volts) {
  state(p).volts = volts;
  // Counts every call, including one that sets the same voltage again.
  ++analog_changes_;
}

} // namespace vboard
