// The chip's shared machinery that every peripheral model uses: the event
// queue, the clock tree (RCC), the interrupt controller (NVIC), the GPIO
// ports and the analog levels on the pins.
#pragma once

#include "vboard/peripheral.h"
#include "vboard/pins.h"
#include "vboard/scheduler.h"
#include "vboard/time.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace vboard {

// Exception numbers of the core; a device interrupt n is exception 16 + n.
namespace exc {
inline constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5,
                     kUsageFault = 6, kSvc = 11, kDebugMon = 12, kPendSV = 14, kSysTick = 15;
inline constexpr int kIrqBase = 16;
inline constexpr int kIrqCount = 82;
} // namespace exc

namespace irq {
inline constexpr int kAdc = 18, kTim1Cc = 27, kUsart2 = 38, kUsart3 = 39, kUart4 = 52;
}

// The clock tree as the RCC registers set it. Frequencies in Hz.
class ClockTree {
public:
  virtual ~ClockTree() = default;
  virtual std::uint32_t sysclk_hz() const = 0;
  virtual std::uint32_t hclk_hz() const = 0;
  virtual std::uint32_t pclk1_hz() const = 0;
  virtual std::uint32_t pclk2_hz() const = 0;
  // Timer kernel clocks: twice the bus clock when the APB divider is not 1.
  virtual std::uint32_t apb1_timer_hz() const = 0;
  virtual std::uint32_t apb2_timer_hz() const = 0;
  // Enable bits of the RCC enable registers (a peripheral whose clock is off
  // ignores writes and reads as 0). Every register access asks, so these
  // read the enable words in place instead of through a virtual call.
  bool ahb1_enabled(std::uint32_t bit) const { return (*ahb1_word_ >> bit) & 1U; }
  bool apb1_enabled(std::uint32_t bit) const { return (*apb1_word_ >> bit) & 1U; }
  bool apb2_enabled(std::uint32_t bit) const { return (*apb2_word_ >> bit) & 1U; }
  // The enable words themselves, for a model that keeps a pointer to its own
  // (they stay where they are for the clock tree's life).
  const std::uint32_t &ahb1_word() const { return *ahb1_word_; }
  const std::uint32_t &apb1_word() const { return *apb1_word_; }
  const std::uint32_t &apb2_word() const { return *apb2_word_; }
  // Called whenever a bus divider or the system clock source changes.
  void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

protected:
  // The clock tree says where its enable words live, once, as it is built.
  void enable_words(const std::uint32_t &ahb1, const std::uint32_t &apb1,
                    const std::uint32_t &apb2) {
    ahb1_word_ = &ahb1;
    apb1_word_ = &apb1;
    apb2_word_ = &apb2;
  }
  void notify() {
    for (auto &fn : listeners_)
      fn();
  }

private:
  static constexpr std::uint32_t kAllOff = 0;
  const std::uint32_t *ahb1_word_ = &kAllOff, *apb1_word_ = &kAllOff, *apb2_word_ = &kAllOff;
  std::vector<std::function<void()>> listeners_;
};

// Interrupt lines of the device into the NVIC. A peripheral drives its line
// level-sensitively: high while one of its enabled flags is set. The NVIC
// pends a line when it is high and again on exception return if it is
// still high, as the core does.
class InterruptLines {
public:
  virtual ~InterruptLines() = default;
  virtual void set_line(int irq, bool level) = 0;
};

// The pins: configuration from the GPIO registers, levels from outside.
class PinBank {
public:
  virtual ~PinBank() = default;
  virtual PinMode mode(Pin p) const = 0;
  virtual std::uint8_t alternate(Pin p) const = 0;
  // Digital level at the pin's input buffer (external drive, pull, own output).
  virtual bool input_level(Pin p) const = 0;
  // Analog voltage on the pin, in volts (0 .. 3.3).
  virtual double analog_volts(Pin p) const = 0;
  // Edge notifications for an input driven from outside: fn(level).
  virtual void on_input_change(Pin p, std::function<void(bool)> fn) = 0;
  // A peripheral that drives a pin in alternate-function mode (a transmit
  // line at idle, a clock output) or in analog mode (the DAC) says so here.
  virtual void drive_alternate(Pin p, Level level) = 0;

  // A bank that counts its changes of analog voltage (any pin) shows the
  // count here, so a converter may keep what it sampled until it moves;
  // nullptr: not counted, sample every time.
  const std::uint64_t *analog_changes() const { return analog_changes_; }

protected:
  void count_analog_changes(const std::uint64_t &count) { analog_changes_ = &count; }

private:
  const std::uint64_t *analog_changes_ = nullptr;
};

// Everything a peripheral model is given when it is built.
struct Soc {
  Scheduler &sched;
  ClockTree &clocks;
  InterruptLines &nvic;
  PinBank &pins;
};

inline constexpr double kVref = 3.3;

} // namespace vboard
