// A stand-in board for the runner's tests: a toy firmware whose every
// 1 ms pass copies the pedal to throotle and drive 1, the steering to drive 2,
// and the switch inputs to their outputs; plus a log of every stimulus.
#pragma once

#include "scenario/target.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scenario::testing {

// Time moves only in run_until, which steps the clock to each whole multiple of kPass and runs one
// toy pass there. Stimuli between calls store pin levels and analog codes and add to the log, so
// variables, outputs and drives follow at the next pass, not at once. Serial bytes and pulses
// change no pin or variable: they are logged and push stimuli_end_ later.
class FakeTarget final : public Target {
public:
  static constexpr vboard::Time kPass = vboard::ms(1);
  // A serial byte on the line: 1 ms.
  static constexpr vboard::Time kByte = vboard::ms(1);

  // Stops the toy firmware in Error_Handler at `t`; the board's clock stays there.
  std::optional<vboard::Time> stop_at;
  // The pass writes element 0 of gazdeger, direksiyondeger2 and throotle without a bounds check,
  // so a test that replaces this map must keep those three non-empty.
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> vars = {
      {"throotle", {0}},
      {"gazdeger", {0}},
      {"direksiyondeger2", {0}},
      {"PaketGeldiFlag", {0}},
      {"Paket", std::vector<std::uint32_t>(10, 0)}};
  std::vector<std::string> log; // stimuli as "<time> <what>"
  int run_calls = 0;
  // Owned by the test; it must stay valid for as long as run_until is called.
  int *run_calls_out = nullptr; // also counted here, for tests that outlive the target

  vboard::Time now() const override { return now_; }
  void run_until(vboard::Time t) override {
    ++run_calls;
    if (run_calls_out) ++*run_calls_out;
    while (now_ < t) {
      // Strictly after now_: resuming at 2.4 ms gives 3 ms, and resuming at exactly 2 ms also
      // gives 3 ms, so no pass runs twice. The first pass is at 1 ms, not at 0.
      vboard::Time next = (now_ / kPass + 1) * kPass;
      // Tested before the pass, so a stop due at 3 ms suppresses the pass at 3 ms. The min leaves
      // a stop beyond t for a later call.
      if (stop_at && *stop_at <= std::min(next, t)) {
        // The max keeps the clock from going backwards when stop_at is already past. now_ may end
        // short of t, so callers have to look at state().
        now_ = std::max(now_, *stop_at);
        state_ = vboard::RunState::error_handler;
        return;
      }
      // A t between passes moves the clock without a pass; a t equal to next falls through and
      // gets its pass.
      if (next > t) {
        now_ = t;
        break;
      }
      now_ = next;
      pass();
    }
  }
  vboard::RunState state() const override { return state_; }

  void set_analog(vboard::Pin p, std::uint16_t code) override {
    analog_[key(p)] = code;
    note(fmt::format("analog {} {}", p.str(), code));
  }
  void set_analog_volts(vboard::Pin p, double volts) override {
    // Rounds to the nearest 12-bit code: 1.0 V gives 1240.9 + 0.5, cut to 1241.
    analog_[key(p)] = static_cast<std::uint16_t>(volts / 3.3 * 4095 + 0.5);
    note(fmt::format("analog {} {:.3f}V", p.str(), volts));
  }
  void drive_input(vboard::Pin p, bool high) override {
    driven_[key(p)] = high;
    note(fmt::format("input {} {}", p.str(), high ? "high" : "low"));
  }
  void release_input(vboard::Pin p) override {
    driven_.erase(key(p));
    note(fmt::format("release {}", p.str()));
  }
  vboard::Level pin_level(vboard::Pin p) const override {
    // A driven level wins over the firmware's output; a pin with neither floats.
    if (auto it = driven_.find(key(p)); it != driven_.end())
      return it->second ? vboard::Level::high : vboard::Level::low;
    if (auto it = outputs_.find(key(p)); it != outputs_.end())
      return it->second ? vboard::Level::high : vboard::Level::low;
    return vboard::Level::floating;
  }
  std::uint16_t dac_code(int channel) const override { return dac_[channel == 1 ? 0 : 1]; }

  void serial_send(vboard::SerialPort port, std::span<const std::uint8_t> bytes,
                   vboard::Time gap) override {
    std::string s = fmt::format("serial {}", static_cast<int>(port));
    for (auto b : bytes)
      s += fmt::format(" {:02x}", b);
    note(fmt::format("{} gap {}", s, gap));
    // An empty send has to be skipped, as size() - 1 would wrap. Four bytes with a 10 ms gap end 4
    // + 30 = 34 ms from now.
    if (!bytes.empty())
      stimuli_end_ = std::max(stimuli_end_, now_ + bytes.size() * kByte + (bytes.size() - 1) * gap);
  }
  void serial_inject_error(vboard::SerialPort port, bool noise) override {
    note(fmt::format("serial-error {} {}", static_cast<int>(port), noise ? "noise" : "framing"));
  }
  void pulse(vboard::Pin p, vboard::Time width, vboard::Time period, std::uint32_t count) override {
    note(fmt::format("pulse {} {} {} {}", p.str(), width, period, count));
    // The end of the last pulse: three of 100 us every 1 ms end 2.1 ms from now. count must be at
    // least 1.
    stimuli_end_ = std::max(stimuli_end_, now_ + (count - 1) * period + width);
  }
  vboard::Time stimuli_end() const override { return stimuli_end_; }
  void hold_off_irq(int irq, vboard::Time duration) override {
    note(fmt::format("holdoff {} {}", irq, duration));
  }
  void raise_bus_fault() override { note("bus fault"); }
  void raise_stray_irq(int irq) override { note(fmt::format("stray irq {}", irq)); }

  bool has_var(std::string_view name) const override { return vars.find(name) != vars.end(); }
  // Every variable of `vars` is a writable one of 4-byte elements unless
  // `kinds` says otherwise.
  std::map<std::string, vboard::VarInfo, std::less<>> kinds;
  std::optional<vboard::VarInfo> var_info(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    if (auto k = kinds.find(name); k != kinds.end()) return k->second;
    // The size is in bytes: Paket's 10 elements give 40.
    return vboard::VarInfo{vboard::SymbolKind::variable, it->second.size() * 4, 4};
  }
  std::uint32_t read_var(std::string_view name, std::size_t index) const override {
    // The name must exist, so ask has_var first; an index out of range throws.
    return vars.find(name)->second.at(index);
  }
  void write_var(std::string_view name, std::uint32_t value, std::size_t index) override {
    // A value written to a variable the pass copies into lasts only until the next pass; Paket and
    // PaketGeldiFlag keep theirs.
    vars.find(name)->second.at(index) = value;
    note(fmt::format("write {}[{}] {}", name, index, value));
  }

private:
  // Unique because a port has 16 pins, numbered 0 to 15.
  static int key(vboard::Pin p) { return p.port * 16 + p.num; }
  void note(const std::string &what) { log.push_back(fmt::format("{} {}", now_, what)); }
  // An undriven input counts as low here, though pin_level may report it floating.
  bool input(vboard::Pin p) const {
    auto it = driven_.find(key(p));
    return it != driven_.end() && it->second;
  }
  void pass() {
    if (state_ != vboard::RunState::running) return;
    // An analog pin never set reads 0, since the lookup inserts a zero.
    std::uint16_t pedal = analog_[key(vboard::PC(1))];
    std::uint16_t steering = analog_[key(vboard::PC(4))];
    vars["gazdeger"][0] = pedal;
    vars["direksiyondeger2"][0] = steering;
    vars["throotle"][0] = pedal;
    dac_ = {pedal, steering};
    outputs_[key(vboard::PD(11))] = true;
    outputs_[key(vboard::PB(13))] = true;
    for (auto o : {vboard::PD(6), vboard::PB(12), vboard::PA(7)})
      outputs_[key(o)] = input(vboard::PB(11));
    outputs_[key(vboard::PB(5))] = input(vboard::PE(6));
    for (auto o : {vboard::PD(2), vboard::PB(14), vboard::PB(15)})
      outputs_[key(o)] = input(vboard::PE(4));
    outputs_[key(vboard::PE(5))] = input(vboard::PE(2));
    outputs_[key(vboard::PB(7))] = input(vboard::PB(8));
  }

  vboard::Time now_ = 0;
  vboard::Time stimuli_end_ = 0;
  vboard::RunState state_ = vboard::RunState::running;
  std::map<int, std::uint16_t> analog_;
  std::map<int, bool> driven_;
  // A missing key means no pass has written the pin yet, which differs from low.
  std::map<int, bool> outputs_;
  std::array<std::uint16_t, 2> dac_{};
};

} // namespace scenario::testing
