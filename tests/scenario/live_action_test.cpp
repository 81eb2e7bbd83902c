// A statement typed at a prompt (a debugger's monitor, the dashboard) does to
// the board what the same line does in a scenario file.
#include "scenario/apply.h"
#include "scenario/parser.h"

#include "scenario/fake_target.h"

#include <gtest/gtest.h>

namespace scenario {
namespace {

// A fresh FakeTarget for each row keeps one statement's log out of the next. Parsing and acting
// are separate steps: parse_action_line yields an action or an error, and apply_action carries the
// action out on the target.
TEST(LiveAction, ALineActsAsTheSameScenarioLineWould) {
  struct Case {
    const char *line;
    const char *logged; // what the target saw, after the time stamp
  };
  const Case cases[] = {
      {"pedal 3000", "analog PC1 3000"},
      {"steering 1.65V", "analog PC4 1.650V"},
      {"input PB11 high", "input PB11 high"},
      {"release PB11", "release PB11"},
      {"serial USART2 55 04 10 69", "serial 0 55 04 10 69 gap 0"},
      {"fault bus", "bus fault"},
      {"write Paket[2] 7", "write Paket[2] 7"},
      {"ramp pedal 100 to 2000 over 10ms", "analog PC1 100"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    testing::FakeTarget target;
    auto parsed = parse_action_line(c.line);
    ASSERT_TRUE(parsed) << parsed.error.str("<monitor>");
    apply_action(*parsed.action, target);
    // One log entry even for the ramp row: applying a ramp sets its start level, 100 here, and
    // ramp_steps gives the levels that follow.
    ASSERT_EQ(target.log.size(), 1U);
    EXPECT_NE(target.log[0].find(c.logged), std::string::npos) << target.log[0];
  }
}

TEST(LiveAction, BadLinesAreRefusedWithTheColumnOfTheFault) {
  struct Case {
    const char *line;
    int column;
  };
  // Columns count from 1, and a missing operand is reported just past the text: `pedal` fills
  // columns 1 to 5, so its fault is at 6. `at` and `run` are refused at their first character,
  // however well the rest reads.
  const Case cases[] = {{"", 1},
                        {"pedal", 6},
                        {"pedal 5000", 7},
                        {"at 10ms pedal 3", 1},
                        {"run 10ms", 1},
                        {"serial USART9 55", 8},
                        {"pedal 30 extra", 10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_action_line(c.line);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error.where.line, 1);
    EXPECT_EQ(parsed.error.where.column, c.column) << parsed.error.message;
  }
}

TEST(LiveAction, RampStepsRunFromTheStartLevelToTheEndLevel) {
  auto parsed = parse_action_line("ramp pedal 0 to 1000 over 4ms every 1ms");
  ASSERT_TRUE(parsed);
  // 4 ms in steps of 1 ms is four intervals, so five levels with both ends included. The `at`
  // values are offsets from the ramp's start, and the middle level is 1000 x 2 / 4 = 500.
  auto steps = ramp_steps(std::get<Ramp>(*parsed.action));
  ASSERT_EQ(steps.size(), 5U);
  EXPECT_EQ(steps.front().at, 0U);
  EXPECT_EQ(steps.front().level.code, 0);
  EXPECT_EQ(steps[2].level.code, 500);
  EXPECT_EQ(steps.back().at, vboard::ms(4));
  EXPECT_EQ(steps.back().level.code, 1000);
}

TEST(LiveAction, AnExpectationIsEvaluatedOnTheBoardAsItIsNow) {
  testing::FakeTarget target;
  target.vars["PaketGeldiFlag"] = {1};
  auto held = parse_action_line("expect PaketGeldiFlag == 1");
  auto failed = parse_action_line("expect PaketGeldiFlag == 0");
  ASSERT_TRUE(held);
  ASSERT_TRUE(failed);
  // evaluate returns an empty result when the expectation holds and the value it found, as text,
  // when it does not, so false means success here.
  EXPECT_FALSE(evaluate(std::get<Expect>(*held.action), target));
  EXPECT_EQ(evaluate(std::get<Expect>(*failed.action), target), "1");
}

} // namespace
} // namespace scenario
