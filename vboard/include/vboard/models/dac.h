// The two-channel 12-bit DAC of the STM32F407: data holding registers in
// their three alignments (single and dual), the move of DHR to the output
// register, the software trigger, and the output voltage on PA4 (channel 1)
// and PA5 (channel 2).
//
// Not modelled: hardware triggers (timer and EXTI trigger selections wait
// for ever), noise and triangle wave generation, DMA requests and underrun.
#pragma once

#include "vboard/peripheral.h"
#include "vboard/soc.h"

#include <array>
#include <cstdint>

namespace vboard {

// What the DAC holds, as a plain value (a board snapshot copies it).
struct DacState {
  // DHR moves to DOR one APB1 cycle after the write or the software
  // trigger. Nothing else happens then, so no event is scheduled for it: the
  // move is due at `due`, and DOR is worked out from time when looked at.
  struct Channel {
    std::uint16_t dhr = 0, dor = 0;
    bool moving = false;
    bool swtrig = false; // the move was started by SWTRIGx, which reads 1 until it is done
    Time due = 0;
  };

  std::uint32_t cr_ = 0, sr_ = 0;
  std::array<Channel, 2> ch_{};
  Time apb1_cycle_ = 0; // follows the clock tree
};

class Dac final : public Peripheral, private DacState {
public:
  using State = DacState;
  static constexpr std::uint32_t kBase = 0x40007400;
  static constexpr std::uint32_t kRccApb1Bit = 29; // RCC_APB1ENR_DACEN

  explicit Dac(Soc soc);
  Dac(const Dac &) = delete;
  Dac &operator=(const Dac &) = delete;

  std::string_view name() const override { return "DAC"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;

  // Told the channel (1 or 2) and the code its output register takes,
  // whenever a new code goes there, so a recorder sees changes as they
  // happen. Unset: one test.
  using ChangeHook = void (*)(void *ctx, int ch, std::uint16_t code);
  void set_change_hook(ChangeHook fn, void *ctx) { hook_ = fn, hook_ctx_ = ctx; }

  // --- board-facing queries; `ch` is 1 or 2 ----------------------------
  std::uint16_t dor(int ch) const {
    const Channel &c = at(ch);
    return moved(c) ? c.dhr : c.dor;
  }
  bool enabled(int ch) const { return (cr_ >> shift(ch)) & kEn; }
  // The buffered output: DOR / 4095 of the 3.3 V reference while the channel
  // is enabled, 0 V otherwise (the DAC then leaves the pin to its analog
  // GPIO configuration, where nothing drives it).
  double volts(int ch) const {
    return enabled(ch) ? static_cast<double>(dor(ch)) * kVref / 4095.0 : 0.0;
  }

  // Snapshots: the whole state, and back (its events are the scheduler's).
  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) { static_cast<State &>(*this) = s; }

private:
  bool moved(const Channel &c) const { return c.moving && soc_.sched.now() >= c.due; }
  void settle(Channel &c);
  static constexpr std::uint32_t kEn = 1U << 0, kTen = 1U << 2;
  static unsigned shift(int ch) { return ch == 2 ? 16U : 0U; }
  const Channel &at(int ch) const { return ch_[ch == 2 ? 1 : 0]; }
  void start_move(int ch, bool swtrig);
  void load(int ch, std::uint32_t dhr);
  void set_enable(int ch, bool on);
  bool clocked() const { return soc_.clocks.apb1_enabled(kRccApb1Bit); }
  void changed(int ch, std::uint16_t code) const {
    if (hook_ != nullptr) hook_(hook_ctx_, ch, code);
  }
  ChangeHook hook_ = nullptr;
  void *hook_ctx_ = nullptr;

  Soc soc_;
};

} // namespace vboard
