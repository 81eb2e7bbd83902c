// Writing scenarios back as .scn text: the statements of a recorded session,
// in the grammar the parser reads, so that what is recorded always parses and
// plays back to the same stimuli at the same times.
#pragma once

#include "scenario/scenario.h"

#include <string>
#include <string_view>

namespace scenario {

// A time the parser reads back as exactly `t`: the short form where one is
// exact ("2.5s", "150us"), nanoseconds with three decimals otherwise (a board
// time unit is 125/42 ns).
std::string format_exact_time(Time t);

// An action as it stands after `at <time>` on a line: "pedal 2000",
// "serial USART2 55 04 10 69", "expect dac1 == 2800".
//
// A voltage that no decimal under the parser's limits gives back exactly is
// written as its 12-bit code. The action must be one the parser can produce
// (a pulse train's period longer than its width, a ramp over a time above
// zero); anything else is a std::invalid_argument.
std::string format_action(const Action &action);

// "at <time> <action>", or "at end <action>".
std::string format_statement(const Statement &statement);

// A whole file: `header` as comment lines (may be empty), the crystal when
// it is not the default, the statements in their order and, when the run
// goes on past the last of them, `run <end>`.
std::string format_scenario(const Scenario &scenario, std::string_view header = {});

} // namespace scenario
