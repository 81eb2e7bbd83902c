// The GPIO ports A to E and H, and the pins as the outside sees them.
#pragma once

#include "vboard/soc.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vboard {

class GpioPort;

// What a GPIO port holds, as a plain value (a board snapshot copies it):
// its registers and the levels driven onto its pins from outside.
struct GpioPortState {
  std::uint32_t moder = 0, otyper = 0, ospeedr = 0, pupdr = 0, odr = 0, lckr = 0;
  std::array<std::uint32_t, 2> afr{};

  // Levels from outside and from peripherals, one bit per pin.
  std::uint16_t ext_driven = 0, ext_high = 0;
  std::uint16_t alt_driven = 0, alt_high = 0;

protected:
  std::uint16_t out_mask_ = 0, af_mask_ = 0, pullup_mask_ = 0; // decoded from MODER and PUPDR
};

class Gpio final : public PinBank {
public:
  static constexpr int kPorts = 8; // A..H; F and G are absent on this package
  static constexpr std::uint32_t kBase = 0x40020000;
  static constexpr std::uint32_t kStride = 0x400;

  explicit Gpio(const ClockTree &clocks);
  ~Gpio() override;

  GpioPort *port(int index) const { return ports_[static_cast<std::size_t>(index)].get(); }

  // Told the port's index whenever what a port's pins could show may have
  // changed (a register write, a level from outside or from a peripheral),
  // so a recorder sees changes as they happen. Unset: costs one test.
  using ChangeHook = void (*)(void *ctx, int port);
  void set_change_hook(ChangeHook fn, void *ctx); // kept by each port
  void changed(int port) const;

  // PinBank
  PinMode mode(Pin p) const override;
  std::uint8_t alternate(Pin p) const override;
  bool input_level(Pin p) const override;
  double analog_volts(Pin p) const override;
  void on_input_change(Pin p, std::function<void(bool)> fn) override;
  void drive_alternate(Pin p, Level level) override;

  // The outside world.
  void drive(Pin p, std::optional<bool> level); // nullopt: released, floating
  void set_analog(Pin p, double volts);
  Level level(Pin p) const;
  Pull pull(Pin p) const;
  std::uint8_t speed(Pin p) const;
  bool open_drain(Pin p) const;
  bool output_bit(Pin p) const;

  // Snapshots: every port's registers and levels, and the analog voltages
  // on the pins (edge listeners are wiring, not state).
  struct State {
    std::array<GpioPortState, kPorts> ports{};
    std::array<double, kPorts * 16> volts{};
  };
  State save() const;
  void restore(const State &s);

private:
  struct PinState {
    double volts = 0.0;
    std::vector<std::function<void(bool)>> listeners;
  };
  PinState &state(Pin p) { return pins_[static_cast<std::size_t>(p.port) * 16U + p.num]; }
  const PinState &state(Pin p) const {
    return pins_[static_cast<std::size_t>(p.port) * 16U + p.num];
  }

  std::array<std::unique_ptr<GpioPort>, kPorts> ports_;
  std::array<PinState, kPorts * 16> pins_;
  std::uint64_t analog_changes_ = 1; // set_analog and restore count up
};

class GpioPort final : public Peripheral, public GpioPortState {
public:
  using State = GpioPortState;
  GpioPort(int index, const ClockTree &clocks);
  std::string_view name() const override { return name_; }
  // The input data register and the bit set/reset register are most of a
  // control pass's accesses: they are served here, inline; the rest out of
  // line.
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    if (offset == kIdr && size == 4) [[likely]]
      return clocked() ? idr() : 0U;
    return read_other(offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    if (offset == kBsrr && size == 4) [[likely]] {
      if (!clocked()) return;
      set_reset(value);
      return;
    }
    write_other(offset, value, size);
  }

  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) { static_cast<State &>(*this) = s; }

  // The input data register: what each pin's input buffer sees.
  std::uint16_t idr() const {
    const std::uint16_t own_high = static_cast<std::uint16_t>(
        (out_mask_ & odr & ~(otyper & odr)) | (af_mask_ & alt_driven & alt_high) |
        (~(out_mask_ & ~(otyper & odr)) & ~(af_mask_ & alt_driven) & pullup_mask_));
    return static_cast<std::uint16_t>((ext_driven & ext_high) | (~ext_driven & own_high));
  }

private:
  friend class Gpio;
  static constexpr std::uint32_t kIdr = 0x10, kBsrr = 0x18;
  bool clocked() const { return (*enable_word_ >> index_) & 1U; }
  // BSRR as a word: set bits in the low half, reset bits in the high half
  // (set wins where both are given).
  void set_reset(std::uint32_t v) {
    odr = (odr | (v & 0xFFFFU)) & ~((v >> 16) & ~(v & 0xFFFFU) & 0xFFFFU);
    changed();
  }
  void changed() const {
    if (hook_ != nullptr) hook_(hook_ctx_, index_);
  }
  std::uint32_t read_other(std::uint32_t offset, unsigned size) const;
  void write_other(std::uint32_t offset, std::uint32_t value, unsigned size);
  void decode(); // masks by mode and pull, after MODER or PUPDR change
  int index_;
  const std::uint32_t *enable_word_; // RCC AHB1ENR: bit `index_` clocks this port
  Gpio::ChangeHook hook_ = nullptr;  // the bank's, kept by each port
  void *hook_ctx_ = nullptr;
  char name_[6] = "GPIOx";
};

} // namespace vboard
