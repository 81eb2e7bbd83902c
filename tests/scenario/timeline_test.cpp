// The order a scenario plays in, one event at a time: ramp steps are made
// as they are reached, so a ramp of billions of steps starts at once.
#include "scenario/parser.h"
#include "scenario/timeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scenario {
namespace {

std::vector<std::string> drain(Timeline &t, std::size_t most = 100) {
  std::vector<std::string> out;
  while (!t.empty() && out.size() < most) {
    const Time at = t.next_time();
    const Event ev = t.pop();
    EXPECT_EQ(ev.time, at);
    out.push_back(fmt::format(
        "{} line {}{}", format_time(ev.time), ev.statement->where.line,
        ev.ramp_level ? fmt::format(" step {} level {}", ev.step, ev.ramp_level->as_code()) : ""));
  }
  return out;
}

// A ramp of 3.6 billion steps (it once took gigabytes before the first),
// its steps and the statements at the same times in file order, and its
// end where a later statement sets the same input.
TEST(Timeline, RampStepsComeAsReachedInTimeThenFileOrder) {
  auto parsed = parse("at 2us expect dac1 == 0\n"
                      "at 0s ramp pedal 0 to 4095 over 3599s every 1us\n"
                      "at 2us steering 7\n"
                      "at 3us pedal 5\n"
                      "at 1us ramp steering 0 to 4095 over 2us every 1us\n",
                      "t.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("t.scn");
  Timeline t(*parsed.scenario);
  EXPECT_EQ(drain(t), (std::vector<std::string>{
                          "0s line 2 step 0 level 0", "1us line 2 step 1 level 0",
                          "1us line 5 step 0 level 0",
                          "2us line 2 step 2 level 0", // the ramp's line is first in time order
                          "2us line 1",
                          "2us line 3", // cuts the steering ramp before its step at 2us
                          "3us line 4", // cuts the pedal ramp
                      }));
}

TEST(Timeline, ACutEndsTheRampsUnderWayOnThatInputOnly) {
  auto parsed = parse("ramp pedal 0 to 3000 over 3ms\nramp steering 0 to 3000 over 3ms\n", "t.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("t.scn");
  Timeline t(*parsed.scenario);
  t.pop();
  t.pop();
  t.cut(vboard::PC(1));
  EXPECT_EQ(drain(t), (std::vector<std::string>{"1ms line 2 step 1 level 1000",
                                                "2ms line 2 step 2 level 2000",
                                                "3ms line 2 step 3 level 3000"}));
}

} // namespace
} // namespace scenario
