// The default drive on the real native board, end to end: every expectation
// of scenarios/drive.scn holds, and the waveform reads back with the values
// the board had.
#include "scenario/board_target.h"
#include "scenario/runner.h"

#include "vcd_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace scenario {
namespace {

TEST(DefaultDrive, HoldsOnTheNativeBoardAndItsWaveformMatchesTheBoard) {
  auto parsed = parse_file(VBOARD_SOURCE_DIR "/scenarios/drive.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("drive.scn");
  const auto &sc = *parsed.scenario;

  auto target = make_board_target({});
  ASSERT_FALSE(check(sc, *target)) << check(sc, *target)->str("drive.scn");
  Probe probe(*target);
  std::ostringstream text;
  VcdWriter vcd(text, "drive");
  std::ostringstream out;
  RunOptions options;
  options.sample = vboard::us(50);
  options.out = &out;
  std::vector<Recorder *> recorders{&vcd};
  auto result = run(sc, *target, probe, recorders, options);
  EXPECT_TRUE(result.passed()) << out.str();
  EXPECT_GT(result.held, 40);

  auto wave = testing::Vcd::parse(text.str());
  const std::uint64_t end = VcdWriter::to_ns(sc.end);
  EXPECT_EQ(wave.last_time, end);
  // At the end the waveform holds what the board holds.
  EXPECT_EQ(wave.traces["dac1"].number_at(end), target->dac_code(1));
  EXPECT_EQ(wave.traces["dac2"].number_at(end), target->dac_code(2));
  for (const char *var : {"throotle", "gazdeger", "PaketGeldiFlag", "capture_value_TIM1_CH1"})
    EXPECT_EQ(wave.traces[var].number_at(end), target->read_var(var, 0)) << var;
  EXPECT_EQ(wave.traces["PD11"].at(end), "1");
  EXPECT_EQ(wave.traces["PE4"].at(end), "1");
  EXPECT_EQ(wave.traces["PD2"].at(end), "1");
  // While the throttle is held with the wheel straight, both drives carry it.
  const std::uint64_t held = 1'400'000'000;
  EXPECT_NE(wave.traces["throotle"].number_at(held), 0u);
  EXPECT_EQ(wave.traces["dac1"].number_at(held), wave.traces["throotle"].number_at(held));
  EXPECT_EQ(wave.traces["dac2"].number_at(held), wave.traces["throotle"].number_at(held));
  // The serial line idles high from power-on (the sender is there before
  // its first byte) and carried the frames' start bits.
  EXPECT_EQ(wave.traces["PA3"].at(0), "1");
  EXPECT_EQ(wave.traces["PA3"].at(end), "1");
  EXPECT_GT(wave.traces["PA3"].changes.size(), 20u);
  // Every pulse of the 1 kHz train shows: 200 rising and 200 falling edges.
  EXPECT_EQ(wave.traces["PE9"].changes.size(), 1u + 400u);
}

// Pins and drives are recorded when the board changes them, not on the
// sampling grid: a 100 us pulse between two samples of a 1 ms grid shows
// with its exact edges, and the drive's change at its exact time.
TEST(DefaultDrive, TheWaveformHasEveryChangeAtItsTime) {
  auto parsed = parse("pedal 3000\nat 300ms pedal 2900\n"
                      "at 400500us pulse PE9 width 100us every 1ms count 3\nrun 500ms\n",
                      "exact.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("exact.scn");
  auto target = make_board_target({});
  Probe probe(*target);
  std::ostringstream text;
  VcdWriter vcd(text, "exact");
  RunOptions options;
  options.sample = vboard::ms(1);
  std::vector<Recorder *> recorders{&vcd};
  run(*parsed.scenario, *target, probe, recorders, options);
  auto wave = testing::Vcd::parse(text.str());
  std::vector<std::uint64_t> edges;
  for (const auto &c : wave.traces["PE9"].changes)
    edges.push_back(c.first);
  // The first entry is the initial value at 0.
  EXPECT_EQ(edges, (std::vector<std::uint64_t>{0, 400'500'000, 400'600'000, 401'500'000,
                                               401'600'000, 402'500'000, 402'600'000}));
  // The drive took the eased value between two grid points, and the
  // waveform holds the moment the DAC did.
  const auto &dac1 = wave.traces["dac1"].changes;
  ASSERT_GE(dac1.size(), 2u);
  EXPECT_EQ(wave.traces["dac1"].number(dac1.back().second), 2900u);
  EXPECT_NE(dac1.back().first % 1'000'000, 0u) << dac1.back().first;
}

// The frame the last statement sends arrives before the run ends: at 9600
// baud with 10 ms between bytes, about 34 ms after it started.
TEST(DefaultDrive, AFrameSentByTheLastStatementArrivesBeforeTheEnd) {
  auto parsed = parse("at 10ms serial USART2 55 04 10 69 gap 10ms\n"
                      "at end expect PaketGeldiFlag == 1\n"
                      "at end expect Paket[2] == 0x10\n",
                      "frame.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("frame.scn");
  auto target = make_board_target({});
  Probe probe(*target);
  std::ostringstream out;
  RunOptions options;
  options.out = &out;
  auto result = run(*parsed.scenario, *target, probe, {}, options);
  EXPECT_TRUE(result.passed()) << out.str();
  EXPECT_EQ(result.held, 2);
  EXPECT_GT(result.end, vboard::ms(40));
}

} // namespace
} // namespace scenario
