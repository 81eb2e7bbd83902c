// What the page shows, read from the board between two slices of its run:
// inputs as driven, the firmware's samples and throttle, both drive outputs,
// the switches and their mirrored outputs, the serial receiver and the
// capture values, as one small JSON message.
#pragma once

#include "scenario/scenario.h"
#include "scenario/target.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace dashboard {

// The session's side of a state message.
struct Status {
  vboard::Time time = 0;
  double rtf = 0.0; // simulated seconds per wall second, as measured
  double speed = 1.0;
  bool paused = false;
  std::size_t recorded = 0; // statements in the recording
};

// A switch input and the outputs each control pass mirrors it onto.
struct Switch {
  vboard::Pin input;
  std::vector<vboard::Pin> outputs;
};
const std::vector<Switch> &switches();
// Outputs every control pass holds high.
const std::vector<vboard::Pin> &held_high();

class SnapshotReader {
public:
  SnapshotReader() = default;
  explicit SnapshotReader(const scenario::Target &target);

  // The board offers no way to read an analog input back: the session
  // reports the levels it applies.
  void applied(const scenario::Action &action);

  // {"type":"state", ...}
  std::string message(const Status &status) const;

  // The outputs as they are now, as expectation statements ("expect dac1 ==
  // 2800", "expect PD6 high", ...).
  std::vector<std::string> pin_lines() const;

private:
  std::optional<std::uint32_t> var(const char *name, std::size_t index = 0) const;

  const scenario::Target *target_ = nullptr;
  std::optional<std::uint16_t> pedal_;
  std::optional<std::uint16_t> steering_;
  // Firmware variables this firmware has, looked up once.
  std::vector<std::string> present_;
};

} // namespace dashboard
