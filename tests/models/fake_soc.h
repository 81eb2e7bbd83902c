// A small stand-in for the chip around one peripheral model: a real event
// queue, a clock tree at the board's final frequencies, interrupt lines that
// remember their history, and pins whose levels and voltages a test sets.
#pragma once

#include "vboard/soc.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace vboard::test {

class FakeClocks final : public ClockTree {
public:
  std::uint32_t sysclk = 168'000'000, hclk = 168'000'000, pclk1 = 42'000'000, pclk2 = 84'000'000;
  std::uint32_t ahb1 = ~0U, apb1 = ~0U, apb2 = ~0U; // every clock on
  FakeClocks() { enable_words(ahb1, apb1, apb2); }
  FakeClocks(const FakeClocks &) = delete;
  FakeClocks &operator=(const FakeClocks &) = delete;

  std::uint32_t sysclk_hz() const override { return sysclk; }
  std::uint32_t hclk_hz() const override { return hclk; }
  std::uint32_t pclk1_hz() const override { return pclk1; }
  std::uint32_t pclk2_hz() const override { return pclk2; }
  std::uint32_t apb1_timer_hz() const override { return hclk == pclk1 ? pclk1 : 2 * pclk1; }
  std::uint32_t apb2_timer_hz() const override { return hclk == pclk2 ? pclk2 : 2 * pclk2; }

  // All buses at one frequency, as from reset on the internal oscillator.
  void set_all(std::uint32_t hz) {
    sysclk = hclk = pclk1 = pclk2 = hz;
    notify();
  }
  void changed() { notify(); }
};

class RecordingLines final : public InterruptLines {
public:
  struct Change {
    Time at;
    int irq;
    bool level;
  };
  explicit RecordingLines(const Scheduler &sched) : sched_(sched) {}
  void set_line(int irq, bool level) override {
    levels_[static_cast<std::size_t>(irq)] = level;
    history.push_back({sched_.now(), irq, level});
  }
  bool level(int irq) const { return levels_[static_cast<std::size_t>(irq)]; }
  // Times at which `irq` went high.
  std::vector<Time> rises(int irq) const {
    std::vector<Time> out;
    for (const Change &c : history)
      if (c.irq == irq && c.level) out.push_back(c.at);
    return out;
  }
  std::vector<Change> history;

private:
  const Scheduler &sched_;
  std::array<bool, exc::kIrqCount> levels_{};
};

class FakePins final : public PinBank {
public:
  struct State {
    PinMode mode = PinMode::input;
    std::uint8_t af = 0;
    bool level = false;
    double volts = 0.0;
    Level driven = Level::floating; // what a peripheral said it drives
    std::vector<std::function<void(bool)>> listeners;
  };

  PinMode mode(Pin p) const override { return at(p).mode; }
  std::uint8_t alternate(Pin p) const override { return at(p).af; }
  bool input_level(Pin p) const override { return at(p).level; }
  double analog_volts(Pin p) const override { return at(p).volts; }
  void on_input_change(Pin p, std::function<void(bool)> fn) override {
    at(p).listeners.push_back(std::move(fn));
  }
  void drive_alternate(Pin p, Level level) override { at(p).driven = level; }

  void set_alternate(Pin p, std::uint8_t af) {
    at(p).mode = PinMode::alternate;
    at(p).af = af;
  }
  void set_volts(Pin p, double v) { at(p).volts = v; }
  // The outside drives the pin; listeners hear of a change of level.
  void drive(Pin p, bool high) {
    State &s = at(p);
    if (s.level == high) return;
    s.level = high;
    for (auto &fn : s.listeners)
      fn(high);
  }
  Level driven(Pin p) const { return at(p).driven; }

private:
  State &at(Pin p) { return pins_[p.port * 16U + p.num]; }
  const State &at(Pin p) const { return pins_[p.port * 16U + p.num]; }
  std::array<State, 8 * 16> pins_{};
};

// The fixture: owns everything a model's constructor takes.
struct FakeSoc {
  Scheduler sched;
  FakeClocks clocks;
  RecordingLines lines{sched};
  FakePins pins;
  Soc soc() { return Soc{sched, clocks, lines, pins}; }

  // Runs the board's time forward by `dt`.
  void run(Time dt) { sched.advance_to(sched.now() + dt); }
  void run_until(Time t) { sched.advance_to(t); }
};

} // namespace vboard::test
