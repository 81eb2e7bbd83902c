// Pulse-interval capture on the board: microseconds from the last restart of
// TIM1's shared counter to each rising edge, per channel.
#include "board/board_helpers.h"
#include "board/cores.h"
#include "vboard/board.h"
#include "vboard/chip.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vboard {
namespace {

constexpr std::array<Pin, 4> kCapturePins = {PE(9), PE(11), PE(13), PE(14)};
constexpr std::uint32_t kTim1Sr = 0x40010010;
constexpr std::uint32_t kCc1if = 1U << 1, kCc3if = 1U << 3;

class Capture : public ::testing::TestWithParam<CoreKind> {
protected:
  Board b{OptionsFor(GetParam())};

  void SetUp() override {
    ASSERT_TRUE(run_to_first_pass(b));
    b.run_for(ms(1));
  }
  std::uint32_t value(int channel) {
    return b.read_var("capture_value_TIM1_CH" + std::to_string(channel));
  }
};

TEST_P(Capture, AllValuesAreZeroBeforeTheFirstEdge) {
  b.run_for(ms(100)); // longer than a turn of the counter
  for (int ch = 1; ch <= 4; ++ch)
    EXPECT_EQ(value(ch), 0U) << ch;
}

// A 1 kHz train on channel 1: each value is the period less the time from
// the previous edge to the counter's restart in its handling.
TEST_P(Capture, OneKilohertzOnChannel1GivesThePeriodLessTheHandlingDelay) {
  b.pulse(PE(9), us(100), us(1000), 20);
  b.run_for(us(1500)); // the first edge counts from the timer's start
  for (int i = 0; i < 18; ++i) {
    b.run_for(us(1000));
    const std::uint32_t v = value(1);
    EXPECT_GE(v, 990U) << i;
    EXPECT_LE(v, 1000U) << i;
  }
  for (int ch = 2; ch <= 4; ++ch)
    EXPECT_EQ(value(ch), 0U) << ch;
}

// Channel 2 counts from channel 1's restart: 100 µs less that handling
// delay, plus the 1.3 to 1.5 µs its input filter holds the edge back.
TEST_P(Capture, Channel2CountsFromTheCaptureOnChannel1) {
  b.pulse(PE(9), us(10));
  b.run_for(us(100));
  const std::uint32_t first = value(1);
  EXPECT_GT(first, 0U);
  b.pulse(PE(11), us(10));
  b.run_for(us(50));
  EXPECT_GE(value(2), 99U);
  EXPECT_LE(value(2), 102U);
  EXPECT_EQ(value(1), first);
}

// Two channels flagged when the handler enters: both values count from the
// same earlier restart, channel 1 is handled first and zeroes the counter,
// and channel 3 still gets the count latched at its own edge.
TEST_P(Capture, Channels1And3FlaggedInOneEntryCountFromTheSameRestart) {
  b.pulse(PE(9), us(10));
  b.run_for(us(500));
  ASSERT_GT(value(1), 0U);
  // 500 µs after that restart: hold the handler back while both edges
  // arrive, channel 3 first (its filter adds 1.3 to 1.5 µs).
  b.hold_off_irq(irq::kTim1Cc, us(10));
  b.pulse(PE(13), us(10));
  b.run_for(us(2));
  b.pulse(PE(9), us(10));
  b.run_for(us(3));
  ASSERT_EQ(b.peek(kTim1Sr) & (kCc1if | kCc3if), kCc1if | kCc3if) << "both flagged, not handled";
  b.run_for(us(20));
  EXPECT_EQ(b.peek(kTim1Sr) & (kCc1if | kCc3if), 0U);
  EXPECT_GE(value(1), 500U);
  EXPECT_LE(value(1), 503U);
  EXPECT_GE(value(3), 500U);
  EXPECT_LE(value(3), 503U);
  // Zeroed after the second capture, about 15 µs ago.
  EXPECT_LE(b.peek(kTim1Cnt), 16U);
}

// Wraps of the counter are not counted: 70,000 µs after the last restart an
// edge reads 70,000 - 65,536 = 4,464 less the handling delay.
TEST_P(Capture, AnEdgeAfterMoreThanOneTurnCountsFromTheLastWrap) {
  b.pulse(PE(9), us(10));
  b.run_for(us(50));
  b.run_for(us(70000) - us(50));
  b.pulse(PE(9), us(10));
  b.run_for(us(50));
  EXPECT_GE(value(1), 4455U);
  EXPECT_LE(value(1), 4464U);
}

// Channel 1 takes any edge; the filter of channels 2 to 4 needs the level
// to hold for eight samples at 5.25 MHz (1.52 µs): a 1 µs pulse never gets
// through, a 2 µs one does.
TEST_P(Capture, OneMicrosecondPulsesReachOnlyTheUnfilteredChannel) {
  struct Row {
    int channel;
    Time width;
    bool captured;
  };
  const Row rows[] = {
      {2, us(1), false}, {3, us(1), false}, {4, us(1), false}, {1, us(1), true},
      {2, us(2), true},  {3, us(2), true},  {4, us(2), true},  {1, us(2), true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE("channel " + std::to_string(r.channel) + ", " +
                 std::to_string(r.width / kTimePerUs) + " us");
    std::array<std::uint32_t, 5> before{};
    for (int ch = 1; ch <= 4; ++ch)
      before[static_cast<std::size_t>(ch)] = value(ch);
    const std::uint32_t count_before = b.peek(kTim1Cnt);
    b.pulse(kCapturePins[static_cast<std::size_t>(r.channel - 1)], r.width);
    b.run_for(us(20));
    for (int ch = 1; ch <= 4; ++ch) {
      const std::uint32_t v = value(ch);
      if (ch == r.channel && r.captured) {
        // The edge came about 1 ms after the last restart (or later).
        EXPECT_GT(v, 900U);
      } else {
        EXPECT_EQ(v, before[static_cast<std::size_t>(ch)]) << "channel " << ch;
      }
    }
    if (!r.captured) {
      EXPECT_GT(b.peek(kTim1Cnt), count_before) << "the counter was not restarted";
    } else {
      EXPECT_LE(b.peek(kTim1Cnt), 20U) << "the capture restarted the counter";
    }
    b.run_for(ms(1));
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, Capture, AllCores(), CoreName);

} // namespace
} // namespace vboard
