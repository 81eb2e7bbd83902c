// The page's messages: each good one becomes the scenario statement (or the
// control) it stands for; anything else is refused with a reason.
#include "dashboard/commands.h"
#include "scenario/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace dashboard {
namespace {

// Drives read_command with two tables of JSON texts and one set of controls. The result holds
// either a Command, itself a choice between a Stimulus and control types such as Pause or Step, or
// a CommandError with a message. Accepted stimuli are compared word for word with the expected
// statement, which then goes through the scenario parser, so the two grammars cannot drift apart
// unnoticed. Refused texts are matched on a fragment of the message only. The cases share no
// state, so rows can be added in any order.
struct Good {
  const char *json;
  const char *statement;
};

TEST(Commands, StimuliBecomeScenarioStatementsThatParse) {
  // The rows also pin how values are rewritten. Bytes arrive in decimal and leave as two hex
  // digits, so 85,4,16,105 becomes 55 04 10 69. A period of 1000 us is written as 1ms, and a
  // period of 0 with count 1 drops both the "every" and "count" parts. The level "floating" turns
  // into a release statement, and the order of the JSON fields does not matter.
  const Good cases[] = {
      {R"({"type":"pedal","code":0})", "pedal 0"},
      {R"({"type":"pedal","code":4095})", "pedal 4095"},
      {R"({"code":2000,"type":"steering"})", "steering 2000"},
      {R"({"type":"input","pin":"PB11","level":"high"})", "input PB11 high"},
      {R"({"type":"input","pin":"PB8","level":"low"})", "input PB8 low"},
      {R"({"type":"input","pin":"PE2","level":"floating"})", "release PE2"},
      {R"({"type":"serial","bytes":[85,4,16,105]})", "serial USART2 55 04 10 69"},
      {R"({"type":"serial","bytes":[0]})", "serial USART2 00"},
      {R"({"type":"serial_error","kind":"framing"})", "serial USART2 error"},
      {R"({"type":"serial_error","kind":"noise"})", "serial USART2 noise"},
      {R"({"type":"pulse","pin":"PE9","width_us":100,"period_us":1000,"count":200})",
       "pulse PE9 width 100us every 1ms count 200"},
      {R"({"type":"pulse","pin":"PE14","width_us":20,"period_us":0,"count":1})",
       "pulse PE14 width 20us"},
      {R"({"type":"fault","kind":"bus"})", "fault bus"},
      {R"({"type":"fault","kind":"holdoff","irq":"USART2","ms":50})",
       "fault holdoff USART2 for 50ms"},
      {R"({"type":"fault","kind":"irq","irq":"TIM1_CC"})", "fault irq TIM1_CC"},
      {R"({"type":"write","name":"PaketGeldiFlag","value":0})", "write PaketGeldiFlag 0"},
      {R"({"type":"write","name":"Paket","index":0,"value":86})", "write Paket[0] 86"},
      {R"({"type":"write","name":"throotle","value":4294967295})", "write throotle 4294967295"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    auto result = read_command(c.json);
    ASSERT_TRUE(std::holds_alternative<Command>(result)) << std::get<CommandError>(result).message;
    // get_if gives null when the command is a control, so a stimulus read as the wrong kind fails
    // the next check instead of throwing.
    const auto *s = std::get_if<Stimulus>(&std::get<Command>(result));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->statement, c.statement);
    // Equal text alone would not show that the statement is legal; parsing it does.
    auto parsed = scenario::parse_action_line(s->statement);
    EXPECT_TRUE(parsed) << parsed.error.message;
  }
}

TEST(Commands, ControlsCarryTheirValues) {
  // An ASSERT needs a function returning void, so this lambda uses EXPECT. If the text was
  // refused, the std::get below throws and ends the test, after the failing JSON has been
  // reported.
  auto get = [](const char *json) {
    auto r = read_command(json);
    EXPECT_TRUE(std::holds_alternative<Command>(r)) << json;
    return std::get<Command>(r);
  };
  EXPECT_TRUE(std::holds_alternative<Pause>(get(R"({"type":"pause"})")));
  EXPECT_TRUE(std::holds_alternative<Resume>(get(R"({"type":"run"})")));
  EXPECT_TRUE(std::holds_alternative<PinOutputs>(get(R"({"type":"pin"})")));
  EXPECT_EQ(std::get<Step>(get(R"({"type":"step","ms":100})")).duration, vboard::ms(100));
  EXPECT_DOUBLE_EQ(std::get<Speed>(get(R"({"type":"speed","factor":0.25})")).factor, 0.25);
  EXPECT_EQ(std::get<Reset>(get(R"({"type":"reset","crystal":"absent"})")).crystal,
            vboard::Crystal::absent);
}

struct Bad {
  // Owns its text, because the overlong case is built at run time and a pointer into that
  // temporary would dangle.
  std::string json;
  const char *says; // part of the message
};

TEST(Commands, BadMessagesAreRefusedWithAReason) {
  // Many rows sit just outside a limit: 4096 is one above the pedal's 4095, and 4294967296 one
  // above the largest 32-bit value. 18446744073709551615 is 2^64-1, which would turn into -1 if
  // squeezed into a signed 64-bit integer, so the row expects the range message. The 5000 spaces
  // must be called too long, not malformed, so length takes precedence over syntax.
  const Bad cases[] = {
      {"", "malformed JSON"},
      {"{\"type\":\"pedal\",\"code\":1", "malformed JSON"},
      {"[1,2]", "expected a JSON object"},
      {"\"pedal\"", "expected a JSON object"},
      {R"({"code":1})", "'type'"},
      {R"({"type":7})", "'type'"},
      {R"({"type":"launch"})", "unknown message type 'launch'"},
      {R"({"type":"pedal"})", "expected a field 'code'"},
      {R"({"type":"pedal","code":4096})", "from 0 to 4095, got 4096"},
      {R"({"type":"pedal","code":-1})", "from 0 to 4095, got -1"},
      {R"({"type":"pedal","code":1.5})", "whole number"},
      {R"({"type":"pedal","code":"100"})", "whole number"},
      {R"({"type":"pedal","code":18446744073709551615})", "from 0 to 4095"},
      {R"({"type":"pedal","code":1,"volts":2})", "unexpected field 'volts'"},
      {R"({"type":"pedal","code":1,"code":2})", "given twice"},
      {R"({"type":"input","pin":"PA0","level":"high"})", "one of PB11, PE6, PE4, PE2, PB8"},
      {R"({"type":"input","pin":"PB11","level":"on"})", "got 'on'"},
      {R"({"type":"serial","bytes":[]})", "1 to 64 bytes"},
      {R"({"type":"serial","bytes":[256]})", "0 to 255, got 256"},
      {R"({"type":"serial","bytes":"55 04"})", "list of 1 to 64 bytes"},
      {R"({"type":"serial","bytes":[1,[2]]})", "got [2]"},
      {R"({"type":"pulse","pin":"PE10","width_us":1,"period_us":0,"count":1})", "PE9"},
      {R"({"type":"pulse","pin":"PE9","width_us":100,"period_us":100,"count":2})",
       "above 'width_us'"},
      {R"({"type":"pulse","pin":"PE9","width_us":100,"period_us":0,"count":2})", "single pulse"},
      {R"({"type":"pulse","pin":"PE9","width_us":0,"period_us":0,"count":1})", "from 1"},
      {R"({"type":"fault","kind":"holdoff","irq":"ADC","ms":0})", "from 1 to 10000"},
      {R"({"type":"fault","kind":"irq","irq":"NMI"})", "got 'NMI'"},
      {R"({"type":"speed","factor":1000})", "from 0.01 to 100"},
      {R"({"type":"speed","factor":"fast"})", "number"},
      {R"({"type":"step","ms":0})", "from 1 to 10000"},
      {R"({"type":"reset","crystal":"maybe"})", "got 'maybe'"},
      {R"({"type":"pause","now":true})", "unexpected field 'now'"},
      {R"({"type":"write","name":"Paket[0]","value":1})", "a firmware variable's name"},
      {R"({"type":"write","name":"0x","value":1})", "a firmware variable's name"},
      {R"({"type":"write","name":"","value":1})", "a firmware variable's name"},
      {R"({"type":"write","name":"throotle"})", "expected a field 'value'"},
      {R"({"type":"write","name":"throotle","value":4294967296})", "from 0 to 4294967295"},
      {R"({"type":"write","name":"Paket","index":-1,"value":1})", "'index' from 0 to 1023"},
      {std::string(5000, ' '), "too long"},
  };
  for (const auto &c : cases) {
    // Cuts the trace to 80 characters so the overlong case does not flood the log; an empty text
    // is fine, as substr from 0 is valid there.
    SCOPED_TRACE(c.json.substr(0, 80));
    auto result = read_command(c.json);
    // Must stop here on failure, since the std::get below would throw on an accepted command.
    ASSERT_TRUE(std::holds_alternative<CommandError>(result));
    EXPECT_NE(std::get<CommandError>(result).message.find(c.says), std::string::npos)
        << std::get<CommandError>(result).message;
  }
}

} // namespace
} // namespace dashboard
