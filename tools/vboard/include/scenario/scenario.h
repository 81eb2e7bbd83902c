// A scenario: the board options and a timeline of stimuli and expectations,
// as read from a .scn file. The parser produces it, the runner plays it.
#pragma once

#include "vboard/board.h"
#include "vboard/pins.h"
#include "vboard/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace scenario {

using vboard::Pin;
using vboard::Time;

// The reference of both the ADC and the DAC on this board.
inline constexpr double kVref = 3.3;
inline constexpr std::uint16_t kFullScale = 4095;

// Where a statement sits in its file, for messages.
struct Position {
  int line = 0;
  int column = 0;
};

// An analog level: a 12-bit code, or a voltage against the reference.
struct AnalogLevel {
  bool is_volts = false;
  std::uint16_t code = 0;
  double volts = 0.0;
  double as_volts() const { return is_volts ? volts : code * kVref / kFullScale; }
  std::uint16_t as_code() const;
};

// A firmware variable, element `index` of an array.
struct VarRef {
  std::string name;
  std::size_t index = 0;
  bool indexed = false; // written with an index, as an array's element must be
  Position where;       // of the name, for "unknown variable" messages
};

// --- stimuli -------------------------------------------------------------
struct SetAnalog {
  Pin pin;
  AnalogLevel level;
};
// A level moving linearly from `from` to `to` over `over`, one step every `step`.
struct Ramp {
  Pin pin;
  AnalogLevel from;
  AnalogLevel to;
  Time over = 0;
  Time step = 0;
};
struct DriveInput {
  Pin pin;
  bool high = false;
};
struct ReleaseInput {
  Pin pin;
};
struct SerialSend {
  vboard::SerialPort port = vboard::SerialPort::usart2;
  std::vector<std::uint8_t> bytes;
  Time gap = 0;
};
struct SerialError {
  vboard::SerialPort port = vboard::SerialPort::usart2;
  bool noise = false;
};
struct PulseTrain {
  Pin pin;
  Time width = 0;
  Time period = 0;
  std::uint32_t count = 1;
};
struct WriteVar {
  VarRef var;
  std::uint32_t value = 0;
  Position value_where; // of the value, for "does not fit" messages
};
// Faults the board can inject: a bus fault on the next instruction, an
// interrupt line held off for a while, a stray enable of an interrupt line.
struct Fault {
  enum class Kind { bus, holdoff, stray_irq } kind = Kind::bus;
  int irq = 0; // device lines from 0; SysTick -1, PendSV -2, NMI -14
  Time duration = 0;
};

// --- expectations --------------------------------------------------------
enum class Op { eq, ne, lt, le, gt, ge, in };

// How far a value may stray from the expected one: a count, or for the
// drives a voltage, which spans `volts / (3.3 V / 4095)` codes.
struct Tolerance {
  bool is_volts = false;
  std::uint32_t count = 0;
  double volts = 0.0;
  double as_codes() const { return is_volts ? volts / kVref * kFullScale : count; }
};

struct Expect {
  enum class Subject { dac1, dac2, state, pin, var } subject = Subject::var;
  Op op = Op::eq;
  // Numeric subjects: `a` (and `b` for `in a..b`).
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::optional<Tolerance> within;                    // `== a within t`, `!= a within t`
  vboard::RunState state = vboard::RunState::running; // Subject::state
  Pin pin;                                            // Subject::pin
  vboard::Level level = vboard::Level::high;          // Subject::pin
  VarRef var;                                         // Subject::var
  std::string text;                                   // the expectation as written, for messages
};

using Action = std::variant<SetAnalog, Ramp, DriveInput, ReleaseInput, SerialSend, SerialError,
                            PulseTrain, WriteVar, Fault, Expect>;

struct Statement {
  Time time = 0;
  bool at_end = false; // `at end`: at the end of the run, whenever that is
  Position where;
  Action action;
};

struct Scenario {
  std::string file; // as given, for messages
  vboard::Crystal crystal = vboard::Crystal::present;
  Time end = 0; // the run lasts until here
  // In time order; statements at the same time keep their order in the file.
  std::vector<Statement> statements;
};

// Names of the run states as scenario files and messages spell them.
std::string_view state_name(vboard::RunState s);
std::optional<vboard::RunState> parse_state_name(std::string_view name);
// A pin's level as scenario files and messages spell it: "low", "high",
// "floating" (and "analog" for a pin an analog function drives).
std::string_view level_name(vboard::Level l);

// "150us", "10ms", "2.5s": the shortest exact form, as a scenario would write it.
std::string format_time(Time t);

} // namespace scenario
