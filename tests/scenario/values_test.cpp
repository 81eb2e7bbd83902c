// Values round-trip: every voltage the tools print reads back as the code it
// came from, and an expectation may allow a tolerance.
#include "scenario/apply.h"
#include "scenario/parser.h"
#include "scenario/values.h"

#include "fake_target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace scenario {
namespace {

// All 4096 codes: the printed voltage, written as a drive's expectation and
// as an input level, stands for the same code.
TEST(Values, EveryPrintedVoltageReadsBackAsItsCode) {
  for (std::uint32_t code = 0; code <= kFullScale; ++code) {
    const std::string v = format_volts(code) + "V";
    auto parsed = parse(fmt::format("at 1ms expect dac1 == {}\nat 1ms pedal {}\n", v, v));
    ASSERT_TRUE(parsed) << v << ": " << parsed.error.message;
    const auto &sts = parsed.scenario->statements;
    ASSERT_EQ(std::get<Expect>(sts[0].action).a, code) << v;
    ASSERT_EQ(std::get<SetAnalog>(sts[1].action).level.as_code(), code) << v;
  }
  EXPECT_EQ(format_volts(2800), "2.2564");
  EXPECT_EQ(format_volts(2197), "1.7705");
}

// The toy board puts the pedal's code on drive 1 and in throotle.
TEST(Values, WithinAllowsATolerance) {
  struct Case {
    const char *expect;
    bool holds;
  };
  const Case cases[] = {
      {"dac1 == 2.2564V", true},
      {"dac1 == 2.256V", false}, // 2799: three decimals are too coarse
      {"dac1 == 2.256V within 1mV", true},
      {"dac1 == 2.256V within 0.5mV", false},
      {"dac1 == 2790 within 10", true},
      {"dac1 == 2790 within 9", false},
      {"dac1 == 2.2645V within 10", true},
      {"dac1 != 2790 within 9", true},
      {"dac1 != 2790 within 10", false},
      {"throotle == 2805 within 5", true},
      {"throotle == 2795 within 0x4", false},
      {"throotle != 2805 within 5", false},
  };
  for (const auto &c : cases) {
    auto parsed = parse(fmt::format("pedal 2800\nat 2ms expect {}\n", c.expect));
    ASSERT_TRUE(parsed) << c.expect << ": " << parsed.error.message;
    testing::FakeTarget target;
    apply_action(parsed.scenario->statements[0].action, target);
    target.run_until(vboard::ms(2));
    const auto &e = std::get<Expect>(parsed.scenario->statements[1].action);
    EXPECT_EQ(!evaluate(e, target), c.holds) << c.expect;
  }
}

TEST(Values, AToleranceOutOfPlaceIsRefused) {
  struct Case {
    const char *line;
    const char *says;
  };
  const Case cases[] = {
      {"expect dac1 < 5 within 1", "1:17: expected the end of the line ('within' goes with == and "
                                   "!=), got 'within'"},
      {"expect dac1 in 1..5 within 1", "'within' goes with == and !="},
      {"expect throotle == 5 within 1mV", "expected a number"},
      {"expect dac1 == 5 within", "got the end of the line"},
      {"expect dac1 == 5 within 4V", "a voltage between 0V and 3.3V"},
  };
  for (const auto &c : cases) {
    auto parsed = parse(c.line, "t.scn");
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_NE(parsed.error.str("t.scn").find(c.says), std::string::npos)
        << c.line << ": " << parsed.error.str("t.scn");
  }
}

} // namespace
} // namespace scenario
