/*
 * Turns the present state of a simulated board into the JSON state message for the page, and into
 * `expect` lines that pin its outputs. A SnapshotReader points at one target and notes at
 * construction which firmware variables that target has; later reads go through this list, so a
 * missing variable becomes null, an empty array or no line. Pedal and steering are not read back
 * from the board but remembered from the actions passed to applied(), which the session therefore
 * calls for stimuli as it applies them. The message and the lines walk the same pin tables.
 */
#include "dashboard/snapshot.h"

#include "scenario/parser.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace dashboard {

namespace {

using nlohmann::json;
using vboard::Pin;

// The firmware's names for what the page shows.
constexpr const char *kVars[] = {"gazdeger",
                                 "direksiyondeger2",
                                 "throotle",
                                 "Paket",
                                 "PaketGeldiFlag",
                                 "BufferIdx",
                                 "BufferIn",
                                 "TimeOutRxFlag",
                                 "capture_value_TIM1_CH1",
                                 "capture_value_TIM1_CH2",
                                 "capture_value_TIM1_CH3",
                                 "capture_value_TIM1_CH4"};
// Slots of the receive buffer and of the last good frame.
constexpr std::size_t kFrameSlots = 11;

// One-character codes for the page. The switch has no default, and analog leaves it by `break` to
// share the final return, so the function returns a code whatever the value.
const char *level_code(vboard::Level l) {
  switch (l) {
  case vboard::Level::low:
    return "0";
  case vboard::Level::high:
    return "1";
  case vboard::Level::floating:
    return "z";
  case vboard::Level::analog:
    break;
  }
  return "a";
}

} // namespace

// Each row pairs an input with its outputs. The message reports both sides, while pin_lines()
// walks the outputs only, so a new row changes both results.
const std::vector<Switch> &switches() {
  static const std::vector<Switch> table{
      {vboard::PB(11), {vboard::PD(6), vboard::PB(12), vboard::PA(7)}},
      {vboard::PE(6), {vboard::PB(5)}},
      {vboard::PE(4), {vboard::PD(2), vboard::PB(14), vboard::PB(15)}},
      {vboard::PE(2), {vboard::PE(5)}},
      {vboard::PB(8), {vboard::PB(7)}},
  };
  return table;
}

// Pins that stand in no switch row. The level reported for them is the one read from the target,
// not an assumed high.
const std::vector<Pin> &held_high() {
  static const std::vector<Pin> pins{vboard::PD(11), vboard::PB(13)};
  return pins;
}

// Keeps the address of `target`, which must outlive the reader; the session makes a new reader
// whenever it replaces its target.
SnapshotReader::SnapshotReader(const scenario::Target &target) : target_(&target) {
  for (const char *name : kVars)
    if (target.has_var(name)) present_.emplace_back(name);
}

// A Ramp action is ignored here; its later steps reach this method as SetAnalog actions made by
// the session, and so the shown value follows the ramp.
void SnapshotReader::applied(const scenario::Action &action) {
  const auto *set = std::get_if<scenario::SetAnalog>(&action);
  if (!set) return;
  if (set->pin == vboard::PC(1)) pedal_ = set->level.as_code();
  if (set->pin == vboard::PC(4)) steering_ = set->level.as_code();
}

// A name that is not in kVars gives nullopt even if the firmware has it, because only those names
// were looked up. The index is passed on unchecked.
std::optional<std::uint32_t> SnapshotReader::var(const char *name, std::size_t index) const {
  if (std::find(present_.begin(), present_.end(), name) == present_.end()) return std::nullopt;
  return target_->read_var(name, index);
}

std::string SnapshotReader::message(const Status &status) const {
  auto opt = [](const std::optional<std::uint32_t> &v) { return v ? json(*v) : json(nullptr); };
  auto optional16 = [](const std::optional<std::uint16_t> &v) {
    return v ? json(*v) : json(nullptr);
  };
  // Presence depends on the name alone, so one test before the loop makes each dereference in it
  // valid.
  auto array = [&](const char *name) {
    json out = json::array();
    if (!var(name)) return out;
    for (std::size_t i = 0; i < kFrameSlots; ++i)
      out.push_back(*var(name, i));
    return out;
  };
  json pins = json::object();
  auto add_pin = [&](Pin p) { pins[p.str()] = level_code(target_->pin_level(p)); };
  for (const auto &s : switches()) {
    add_pin(s.input);
    for (Pin o : s.outputs)
      add_pin(o);
  }
  for (Pin p : held_high())
    add_pin(p);
  // Four entries in channel order, null where the variable is missing, so positions stay fixed.
  json capture = json::array();
  for (const char *name : {"capture_value_TIM1_CH1", "capture_value_TIM1_CH2",
                           "capture_value_TIM1_CH3", "capture_value_TIM1_CH4"})
    capture.push_back(opt(var(name)));

  vboard::RunState state = target_->state();
  json msg{{"type", "state"},
           {"t", vboard::to_seconds(status.time)},
           {"rtf", status.rtf},
           {"speed", status.speed},
           {"paused", status.paused},
           {"recorded", status.recorded},
           {"state", std::string{scenario::state_name(state)}},
           {"pedal", optional16(pedal_)},
           {"steering", optional16(steering_)},
           {"gazdeger", opt(var("gazdeger"))},
           {"direksiyondeger2", opt(var("direksiyondeger2"))},
           {"throotle", opt(var("throotle"))},
           {"dac1", target_->dac_code(1)},
           {"dac2", target_->dac_code(2)},
           {"pins", pins},
           {"paket", array("Paket")},
           {"flag", opt(var("PaketGeldiFlag"))},
           {"idx", opt(var("BufferIdx"))},
           {"rxbuf", array("BufferIn")},
           {"rxtimeout", opt(var("TimeOutRxFlag"))},
           {"capture", capture}};
  return msg.dump();
}

// The session parses each line, checks it and applies it at the current time, so the text must
// stay within the scenario grammar.
std::vector<std::string> SnapshotReader::pin_lines() const {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("expect dac1 == {}", target_->dac_code(1)));
  lines.push_back(fmt::format("expect dac2 == {}", target_->dac_code(2)));
  // A stop outside the named stop loops has no name a scenario could expect.
  if (auto s = target_->state(); s != vboard::RunState::other_stop)
    lines.push_back(fmt::format("expect state == {}", scenario::state_name(s)));
  if (auto t = var("throotle")) lines.push_back(fmt::format("expect throotle == {}", *t));
  // The last good frame, element by element, and its flag.
  if (auto f = var("PaketGeldiFlag"))
    lines.push_back(fmt::format("expect PaketGeldiFlag == {}", *f));
  // Two hex digits at least: a value of 10 in slot 3 gives `expect Paket[3] == 0x0A`.
  if (var("Paket"))
    for (std::size_t i = 0; i < kFrameSlots; ++i)
      lines.push_back(fmt::format("expect Paket[{}] == 0x{:02X}", i, *var("Paket", i)));
  // A pin at the analog level gets no line.
  auto pin_line = [&](Pin p) {
    auto l = target_->pin_level(p);
    if (l != vboard::Level::analog)
      lines.push_back(fmt::format("expect {} {}", p.str(),
                                  l == vboard::Level::high  ? "high"
                                  : l == vboard::Level::low ? "low"
                                                            : "floating"));
  };
  for (const auto &s : switches())
    for (Pin o : s.outputs)
      pin_line(o);
  for (Pin p : held_high())
    pin_line(p);
  return lines;
}

} // namespace dashboard
