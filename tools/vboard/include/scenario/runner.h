// Playing a scenario on a target: stimuli at their times, expectations
// checked where they stand, samples handed to the recorders.
#pragma once

#include "scenario/parser.h"
#include "scenario/progress.h"
#include "scenario/recorders.h"
#include "scenario/scenario.h"
#include "scenario/target.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scenario {

struct RunOptions {
  // Signals are sampled on this grid (and after every statement).
  Time sample = vboard::us(10);
  // Failed expectations as they happen; null: silent.
  std::ostream *out = nullptr;
  // Kept up to date as the run goes; null: none.
  ProgressBar *progress = nullptr;
  // Asked when the run reaches its end, before the `at end` statements: a
  // later end to go on to (a host tool on a bridged serial port holds the
  // run open), or the same end to stop there. Empty: the run ends.
  std::function<Time(Time end)> hold;
};

struct ExpectFailure {
  Position where;
  Time time = 0;
  std::string expected; // as written
  std::string got;
  // "file:line: at <time>: expected <...>, got <...>"
  std::string str(std::string_view file) const;
};

struct RunResult {
  int held = 0;
  std::vector<ExpectFailure> failures;
  Time end = 0;
  vboard::RunState final_state = vboard::RunState::running;
  // When the firmware stopped, if it did (the board's clock stays there).
  std::optional<Time> stopped_at;
  bool passed() const { return failures.empty(); }
  // The run's verdict in a line: "expectations: 3 held, 0 failed; firmware
  // running at 1s".
  std::string verdict() const;
};

// What a scenario needs from the firmware that the parser could not know:
// every variable it names must exist. Checked before anything runs.
std::optional<ParseError> check(const Scenario &scenario, const Target &target);
// The same for one action typed at a prompt (a debugger's `monitor`, the
// dashboard), before it is applied.
std::optional<ParseError> check_action(const Action &action, const Target &target);

RunResult run(const Scenario &scenario, Target &target, Probe &probe,
              std::span<Recorder *const> recorders, const RunOptions &options);

} // namespace scenario
