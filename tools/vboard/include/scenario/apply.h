// What one statement does to a board, whoever gives it: a scenario line at
// its time, a debugger's `monitor` command or a click on the dashboard.
#pragma once

#include "scenario/recorders.h"
#include "scenario/scenario.h"
#include "scenario/target.h"

#include <optional>
#include <string>
#include <vector>

namespace scenario {

// Puts a stimulus on the target now. A ramp sets its starting level only
// (its later steps come from ramp_step); an expectation does nothing here
// (see evaluate). `probe`, when given, hears of every analog level applied.
void apply_action(const Action &action, Target &target, Probe *probe = nullptr);
void apply_level(Target &target, Probe *probe, Pin pin, const AnalogLevel &level);

// A ramp as the steps it is played in: `at` counts from the ramp's start,
// the first step at 0 and the last at `over`.
struct RampStep {
  Time at = 0;
  AnalogLevel level;
};
// Step `k` (from 0) of the ramp; nothing past the last. A long ramp is
// walked step by step rather than laid out whole.
std::optional<RampStep> ramp_step(const Ramp &ramp, std::uint64_t k);
std::vector<RampStep> ramp_steps(const Ramp &ramp);

// Evaluates an expectation on the target as it is now: nothing when it
// holds, else the text of what was found ("1234 (0.995V)", "floating").
std::optional<std::string> evaluate(const Expect &expect, const Target &target);

} // namespace scenario
