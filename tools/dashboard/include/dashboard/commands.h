// What the page may ask of the board, read strictly from small JSON
// messages. A stimulus becomes the scenario statement a .scn line would hold
// ("pedal 2000", "serial USART2 55 04 10 69"), so a click and a file take the
// same path to the board and the recording can write it back as it was.
//
//   {"type":"pedal","code":0..4095}            {"type":"steering","code":0..4095}
//   {"type":"input","pin":<switch>,"level":"high"|"low"|"floating"}
//   {"type":"serial","bytes":[0..255, ...]}     (1..64 bytes, USART2)
//   {"type":"serial_error","kind":"framing"|"noise"}
//   {"type":"pulse","pin":"PE9"|"PE11"|"PE13"|"PE14","width_us":1..1000000,
//    "period_us":0 (one pulse) or above width_us,"count":1..1000000}
//   {"type":"fault","kind":"bus"}
//   {"type":"fault","kind":"holdoff","irq":<irq>,"ms":1..10000}
//   {"type":"fault","kind":"irq","irq":<irq>}
//   {"type":"reset","crystal":"present"|"absent"|"slow"}
//   {"type":"pause"}  {"type":"run"}  {"type":"step","ms":1..10000}
//   {"type":"speed","factor":0.01..100}
//   {"type":"pin"}    (the outputs as they are now, as expectations)
//
// Switches: PB11, PE6, PE4, PE2, PB8. Interrupts: ADC, TIM1_CC, USART2,
// USART3, UART4, SysTick. Anything else (a missing, unknown or repeated
// field, a number out of range or of the wrong kind) is refused with a
// message that says what was expected, and nothing happens.
#pragma once

#include "vboard/board.h"

#include <string>
#include <string_view>
#include <variant>

namespace dashboard {

// A stimulus as a scenario statement (without `at`).
struct Stimulus {
  std::string statement;
};
struct Pause {};
struct Resume {};
struct Step {
  vboard::Time duration = 0;
};
struct Speed {
  double factor = 1.0;
};
struct Reset {
  vboard::Crystal crystal = vboard::Crystal::present;
};
struct PinOutputs {};

using Command = std::variant<Stimulus, Pause, Resume, Step, Speed, Reset, PinOutputs>;

struct CommandError {
  std::string message;
};

// The largest message the page ever sends, with room to spare.
inline constexpr std::size_t kMaxMessageBytes = 4096;

std::variant<Command, CommandError> read_command(std::string_view text);

} // namespace dashboard
