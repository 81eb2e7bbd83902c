// Reading .scn files.
//
// One statement a line, `#` starts a comment. Times are `150us`, `10ms`,
// `2.5s` (also `ns`); numbers decimal or `0x` hex; analog levels a 12-bit
// code or a voltage (`1.61V`, `800mV`).
//
//   crystal present|absent|slow          board option, anywhere in the file
//   at <time>|end <action>               <action> at that time (end: end of run)
//   run <time>                           run until <time>; later statements
//   <action>                             without `at` happen at that time
//
// Actions:
//   pedal <level>            steering <level>          analog <pin> <level>
//   ramp pedal|steering|analog <pin> <level> to <level> over <time> [every <time>]
//   input <pin> high|low     release <pin>
//   serial <port> <hex bytes> [gap <time>]      serial <port> error|noise
//   pulse <pin> width <time> [every <time> count <n>]
//   write <var>[<index>] <number>
//   fault bus | fault holdoff <irq> for <time> | fault irq <irq>
//   expect dac1|dac2|<var>[<index>] <op> <number>|<level>   (op: == != < <= > >=)
//   expect dac1|dac2|<var>[<index>] in <a>..<b>
//   expect state ==|!= running|Error_Handler|HardFault_Handler|Default_Handler|NMI_Handler
//   expect <pin> high|low|floating
//
// Statements play in time order; statements at the same time keep the order
// of the file. The run ends at the latest time any statement names.
#pragma once

#include "scenario/scenario.h"

#include <optional>
#include <string>
#include <string_view>

namespace scenario {

struct ParseError {
  Position where;
  std::string message; // "expected ..."
  // "file:line:column: message"
  std::string str(std::string_view file) const;
};

struct Parsed {
  std::optional<Scenario> scenario;
  ParseError error; // meaningful when there is no scenario
  explicit operator bool() const { return scenario.has_value(); }
};

Parsed parse(std::string_view text, std::string file = "<input>");
// Reads the file first; an unreadable file is an error at line 0.
Parsed parse_file(const std::string &path);

// One action as a person types it at a prompt (a debugger's `monitor`, the
// dashboard): a line of the grammar above without `at`, `run` or `crystal`,
// such as "pedal 3000" or "serial USART2 55 04 10 69". Errors are reported at
// line 1 with the column of the offending word.
struct ActionParsed {
  std::optional<Action> action;
  ParseError error; // meaningful when there is no action
  explicit operator bool() const { return action.has_value(); }
};
ActionParsed parse_action_line(std::string_view text);

// "150us", "10ms", "2.5s", "20ns" as board time, rounded to the nearest unit.
std::optional<Time> parse_time(std::string_view text);

} // namespace scenario
