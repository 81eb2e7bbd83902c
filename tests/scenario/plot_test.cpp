// The plot's script: what happened is marked on the time axis, every output
// of a switch is drawn, and traces that coincide stay visible.
#include "scenario/parser.h"
#include "scenario/plot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scenario {
namespace {

TEST(Plot, MarksFramesErrorsPulsesAndTheStop) {
  auto parsed = parse("at 100ms serial USART2 55 04 10 69\n"
                      "at 200ms serial USART2 55 04 10 00\n"
                      "at 300ms serial USART2 error\n"
                      "at 400ms pulse PE9 width 100us every 1ms count 5\n",
                      "p.scn");
  ASSERT_TRUE(parsed);
  auto marks = plot_marks(*parsed.scenario, vboard::ms(700), "HardFault_Handler");
  std::vector<std::string> labels;
  for (const auto &m : marks)
    labels.push_back(format_time(m.time) + " " + m.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"100ms USART2 frame", "200ms USART2 bytes, bad checksum",
                                      "300ms USART2 framing error", "400ms 5 pulses on PE9",
                                      "700ms stop: HardFault_Handler"}));
}

TEST(Plot, DrawsEveryOutputAndKeepsCoincidingTracesVisible) {
  PlotJob job;
  job.data_csv = "t.csv";
  job.image = "t.png";
  job.columns = {"time_s", "pedal",  "steering", "throotle", "dac1", "dac1_V",
                 "dac2",   "dac2_V", "PB11",     "PD6",      "PB12", "PA7"};
  job.title = "t.scn: expectations: 1 held, 0 failed; firmware stopped in Error_Handler at 1s";
  job.end = vboard::ms(1000);
  job.marks = {{PlotMark::Kind::stop, vboard::ms(700), "stop: Error_Handler"}};
  std::string s = plot_script(job);
  EXPECT_NE(s.find("set multiplot title '" + job.title + "'"), std::string::npos);
  EXPECT_NE(s.find("'stop: Error_Handler' at 0.7,"), std::string::npos) << s;
  for (const char *out : {"'PD6'", "'PB12'", "'PA7'"})
    EXPECT_NE(s.find(out), std::string::npos) << out;
  // Drive 1 is drawn first and widest, throotle last, so equal traces all show.
  auto dac1 = s.find("'dac1'"), dac2 = s.find("'dac2'"), thr = s.find("'throotle'");
  EXPECT_LT(dac1, dac2);
  EXPECT_LT(dac2, thr);
  EXPECT_NE(s.find("'dac1' with steps lw 7"), std::string::npos);
}

// Glitches are points with their figures in the key, not part of a line; a
// floating input (0.5 in the data) is left out of its solid line and drawn
// dotted at mid height.
TEST(Plot, GlitchesArePointsAndFloatingInputsAreDotted) {
  PlotJob job;
  job.data_csv = "t.csv";
  job.image = "t.png";
  job.columns = {"time_s", "dac1", "dac2", "PB11", "PD6", "dac1_glitch", "dac2_glitch"};
  job.end = vboard::ms(1000);
  job.glitches[0].add(vboard::kTimePerUs / 3, 2800);
  job.glitches[0].add(vboard::kTimePerUs, 2900);
  std::string s = plot_script(job);
  EXPECT_NE(s.find("using 1:'dac1_glitch' with points"), std::string::npos) << s;
  EXPECT_NE(s.find("'dac1 glitches: 2 glitches, shortest 0.333us, highest 2900'"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("dac2_glitch"), std::string::npos) << "no glitches, no key entry: " << s;
  EXPECT_NE(s.find("column('PB11')==0.5 ? NaN"), std::string::npos) << s;
  EXPECT_NE(s.find("column('PB11')==0.5 ? 0.3 : NaN) with steps lw 1 dt 3"), std::string::npos)
      << s;
}

} // namespace
} // namespace scenario
