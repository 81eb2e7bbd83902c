#include "vboard/models/timer.h"

#include "fake_soc.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vboard {
namespace {

constexpr std::uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C,
                        CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34,
                        CCR2 = 0x38;
constexpr std::uint32_t CEN = 1U << 0, ARPE = 1U << 7;
constexpr std::uint32_t UIE = 1U << 0, UIF = 1U << 0, UG = 1U << 0;
constexpr std::uint32_t CC1IF = 1U << 1, CC2IF = 1U << 2, CC1OF = 1U << 9;
constexpr std::uint32_t CC1P = 1U << 1, CC1NP = 1U << 3;

constexpr Time kUs = kTimePerUs; // one count at PSC 167
constexpr Time kSample = 64;     // 168 MHz / 32
const Pin kPin[4] = {PE(9), PE(11), PE(13), PE(14)};

// CCMR byte of a channel capturing its own input with filter `f`.
constexpr std::uint32_t direct(std::uint32_t f) { return 1U | f << 4; }

class TimerTest : public ::testing::Test {
protected:
  test::FakeSoc board;
  Timer1 tim{board.soc()};
  Time t0 = 0; // the counter's start

  void SetUp() override {
    for (const Pin p : kPin)
      board.pins.set_alternate(p, 1);
  }

  // The vehicle's capture timer: 1 MHz, full 16-bit period, channel 1
  // unfiltered, channels 2 to 4 with filter 15, all four on rising edges.
  void configure(std::uint32_t arr = 0xFFFF) {
    tim.write(PSC, 167, 4);
    tim.write(ARR, arr, 4);
    tim.write(EGR, UG, 4);
    tim.write(SR, 0, 4);
    tim.write(CCMR1, direct(0) | direct(15) << 8, 4);
    tim.write(CCMR2, direct(15) | direct(15) << 8, 4);
    tim.write(CCER, 0x1111, 4);
    tim.write(DIER, 0x1E, 4);
    board.run(100); // the start comes a little later than the update
    tim.write(CR1, CEN, 4);
    t0 = board.sched.now();
  }
  std::uint32_t cnt() { return tim.read(CNT, 4); }
  std::uint32_t sr() { return tim.read(SR, 4); }
  void pulse(Pin p, Time width) {
    board.pins.drive(p, true);
    board.run(width);
    board.pins.drive(p, false);
  }
};

TEST_F(TimerTest, CountsMicrosecondsAndWraps) {
  configure();
  struct Case {
    Time at;
    std::uint32_t cnt;
  } cases[] = {{0, 0},
               {kUs - 1, 0},
               {kUs, 1},
               {2 * kUs, 2},
               {1000 * kUs, 1000},
               {65535 * kUs, 65535},
               {65536 * kUs - 1, 65535},
               {65536 * kUs, 0},
               {65537 * kUs, 1}};
  for (const Case &c : cases) {
    board.run_until(t0 + c.at);
    EXPECT_EQ(cnt(), c.cnt) << "at " << c.at;
    if (c.at < 65536 * kUs) {
      EXPECT_EQ(sr() & UIF, 0U);
    }
  }
  EXPECT_EQ(sr() & UIF, UIF); // set lazily by the wrap, seen on reading
}

TEST_F(TimerTest, CounterWriteKeepsThePrescalerPhase) {
  configure();
  board.run_until(t0 + 5 * kUs / 2);
  EXPECT_EQ(cnt(), 2U);
  tim.write(CNT, 0, 4);
  EXPECT_EQ(cnt(), 0U);
  board.run_until(t0 + 3 * kUs - 1);
  EXPECT_EQ(cnt(), 0U);
  board.run_until(t0 + 3 * kUs); // the next count half a microsecond later
  EXPECT_EQ(cnt(), 1U);
}

TEST_F(TimerTest, StoppedCounterResumesWhereItStopped) {
  configure();
  board.run_until(t0 + 3 * kUs / 2);
  tim.write(CR1, 0, 4);
  board.run(10 * kUs);
  EXPECT_EQ(cnt(), 1U);
  tim.write(CR1, CEN, 4);
  const Time resumed = board.sched.now();
  board.run_until(resumed + kUs / 2 - 1);
  EXPECT_EQ(cnt(), 1U);
  board.run_until(resumed + kUs / 2);
  EXPECT_EQ(cnt(), 2U);
}

TEST_F(TimerTest, UpdateInterruptAtEachOverflow) {
  configure(99); // 100 us period
  tim.write(DIER, UIE, 4);
  board.run_until(t0 + 250 * kUs);
  auto rises = board.lines.rises(irq::kTim1Up);
  ASSERT_EQ(rises.size(), 1U); // UIF stays set until cleared
  EXPECT_EQ(rises[0], t0 + 100 * kUs);
  tim.write(SR, ~UIF, 4);
  EXPECT_FALSE(board.lines.level(irq::kTim1Up));
  board.run_until(t0 + 300 * kUs);
  rises = board.lines.rises(irq::kTim1Up);
  ASSERT_EQ(rises.size(), 2U);
  EXPECT_EQ(rises[1], t0 + 300 * kUs);
}

TEST_F(TimerTest, RepetitionCounterSpacesTheUpdates) {
  tim.write(RCR, 2, 4);
  configure(99);
  tim.write(DIER, UIE, 4);
  for (int i = 1; i <= 3; ++i) {
    board.run_until(t0 + static_cast<Time>(i) * 300 * kUs - 1);
    EXPECT_FALSE(board.lines.level(irq::kTim1Up));
    EXPECT_EQ(sr() & UIF, 0U);
    board.run(1);
    EXPECT_TRUE(board.lines.level(irq::kTim1Up)) << "update " << i;
    tim.write(SR, ~UIF, 4);
  }
}

TEST_F(TimerTest, PreloadedRegistersWaitForTheUpdate) {
  configure(99);
  board.run_until(t0 + 50 * kUs);
  tim.write(PSC, 83, 4); // 2 MHz from the next update on
  board.run_until(t0 + 99 * kUs);
  EXPECT_EQ(cnt(), 99U);
  board.run_until(t0 + 110 * kUs);
  EXPECT_EQ(cnt(), 20U);

  // With ARPE a new period also waits; without it, it applies at once.
  tim.write(CR1, CEN | ARPE, 4);
  tim.write(ARR, 9, 4);
  board.run_until(t0 + 140 * kUs); // 2 MHz since 100 us: wraps at 150 us
  EXPECT_EQ(cnt(), 80U);
  board.run_until(t0 + 152 * kUs);
  EXPECT_EQ(cnt(), 4U);
  tim.write(CR1, CEN, 4);
  tim.write(ARR, 1000, 4);
  board.run_until(t0 + 160 * kUs);
  EXPECT_EQ(cnt(), 20U);
}

TEST_F(TimerTest, CaptureTakesTheCountAndFlagsOvercapture) {
  configure();
  tim.write(DIER, 1U << 1, 4); // CC1IE only
  board.run_until(t0 + 10 * kUs + 100);
  pulse(kPin[0], kUs);
  EXPECT_EQ(sr() & (CC1IF | CC1OF), CC1IF);
  EXPECT_TRUE(board.lines.level(irq::kTim1Cc));
  EXPECT_EQ(tim.peek(CCR1), 10U);

  board.run_until(t0 + 20 * kUs);
  pulse(kPin[0], kUs); // the first capture was never taken
  EXPECT_EQ(sr() & (CC1IF | CC1OF), CC1IF | CC1OF);
  EXPECT_EQ(tim.read(CCR1, 4), 20U);
  // Reading the capture acknowledges it; the overcapture stays until cleared.
  EXPECT_EQ(sr() & (CC1IF | CC1OF), CC1OF);
  EXPECT_FALSE(board.lines.level(irq::kTim1Cc));
  tim.write(SR, ~CC1OF, 4);
  EXPECT_EQ(sr(), 0U);
}

TEST_F(TimerTest, PolarityPicksTheEdge) {
  struct Case {
    std::uint32_t ccer;
    std::uint32_t captures; // out of one pulse: rising and falling edge
    std::uint32_t ccr;      // the pulse rises at 5 us and falls at 8 us
  } cases[] = {{1, 1, 5}, {1 | CC1P, 1, 8}, {1 | CC1P | CC1NP, 2, 8}, {0, 0, 0}};
  for (const Case &c : cases) {
    test::FakeSoc b;
    Timer1 t{b.soc()};
    b.pins.set_alternate(kPin[0], 1);
    t.write(PSC, 167, 4);
    t.write(EGR, UG, 4); // PSC is preloaded: the update loads it
    t.write(CCMR1, direct(0), 4);
    t.write(CCER, c.ccer, 4);
    t.write(CR1, CEN, 4);
    b.run(5 * kUs);
    b.pins.drive(kPin[0], true);
    b.run(3 * kUs);
    b.pins.drive(kPin[0], false);
    std::uint32_t n = 0;
    for (const auto &ch : b.lines.history)
      n += ch.irq == irq::kTim1Cc && ch.level;
    const std::uint32_t flags = t.read(SR, 4);
    EXPECT_EQ((flags & CC1IF) != 0, c.captures > 0) << "ccer " << c.ccer;
    EXPECT_EQ((flags & CC1OF) != 0, c.captures > 1) << "ccer " << c.ccer;
    if (c.captures) {
      EXPECT_EQ(t.read(CCR1, 4), c.ccr) << "ccer " << c.ccer;
    }
    EXPECT_EQ(n, 0U); // no CC interrupt enable here
  }
}

TEST_F(TimerTest, EdgesCountOnlyOnTheTimersAlternateFunction) {
  configure();
  board.pins.set_alternate(kPin[0], 2);
  board.run(5 * kUs);
  pulse(kPin[0], kUs);
  EXPECT_EQ(sr() & CC1IF, 0U);
  board.pins.set_alternate(kPin[0], 1);
  pulse(kPin[0], kUs);
  EXPECT_EQ(sr() & CC1IF, CC1IF);
}

TEST_F(TimerTest, FilterRejectsShortPulsesAndDelaysTheRest) {
  configure();
  board.run_until(t0 + 10 * kUs + 37);
  pulse(kPin[0], kUs);
  for (int i = 1; i < 4; ++i)
    pulse(kPin[i], kUs);
  board.run(10 * kUs);
  EXPECT_EQ(sr() & 0x1E, CC1IF); // 1 us: through on channel 1 only
  tim.write(SR, 0, 4);

  // 2 us on all four at once: channel 1 captures at the edge, the filtered
  // ones 1.33 to 1.52 us later, one or two counts on.
  board.run_until(t0 + 50 * kUs + 37);
  for (const Pin p : kPin)
    board.pins.drive(p, true);
  board.run(2 * kUs);
  for (const Pin p : kPin)
    board.pins.drive(p, false);
  EXPECT_EQ(sr() & 0x1E, 0x1EU);
  EXPECT_EQ(tim.peek(CCR1), 50U);
  for (std::uint32_t ch = 1; ch < 4; ++ch) {
    const std::uint32_t v = tim.peek(CCR1 + 4 * ch);
    EXPECT_TRUE(v == 51 || v == 52) << "channel " << ch + 1 << " captured " << v;
  }
}

TEST_F(TimerTest, FilterPassesAtTheLastOfItsEqualSamples) {
  struct Case {
    std::uint32_t icf, ckd;
    Time sample;
    unsigned n;
  } cases[] = {
      {15, 0, kSample, 8}, // the vehicle's: fDTS / 32, N = 8: 1.33 to 1.52 us
      {1, 0, 2, 2},        // fCK_INT, N = 2
      {3, 0, 2, 8},        // fCK_INT, N = 8
      {4, 0, 4, 6},        // fDTS / 2, N = 6
      {10, 0, 32, 5},      // fDTS / 16, N = 5
      {14, 0, 64, 6},      // fDTS / 32, N = 6
      {15, 2, 256, 8},     // tDTS = 4 kernel cycles
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "ICF " << c.icf << " CKD " << c.ckd);
    test::FakeSoc b;
    Timer1 t{b.soc()};
    b.pins.set_alternate(kPin[1], 1);
    t.write(CR1, c.ckd << 8, 4);
    t.write(CCMR1, direct(c.icf) << 8, 4);
    t.write(CCER, 1U << 4, 4);
    t.write(DIER, 1U << 2, 4);
    Time shortest = ~Time{0}, longest = 0;
    // An edge at every phase of the sampling grid.
    for (Time phase = 0; phase < c.sample; ++phase) {
      b.run_until((b.sched.now() / c.sample + 4) * c.sample + phase);
      const Time edge = b.sched.now();
      b.pins.drive(kPin[1], !b.pins.input_level(kPin[1]));
      const std::size_t before = b.lines.history.size();
      b.run(c.n * c.sample + 1);
      ASSERT_GT(b.lines.history.size(), before) << "phase " << phase;
      const Time delay = b.lines.history[before].at - edge;
      shortest = std::min(shortest, delay);
      longest = std::max(longest, delay);
      t.write(SR, 0, 4);
      t.write(CCER, (1U << 4) | 0xA0, 4); // both edges from here on
    }
    EXPECT_EQ(shortest, (c.n - 1) * c.sample + 1);
    EXPECT_EQ(longest, c.n * c.sample);
    // A pulse one sample period shorter than the filter is never seen.
    t.write(SR, 0, 4);
    const std::size_t before = b.lines.history.size();
    for (Time phase = 0; phase < c.sample; ++phase) {
      b.run(phase + 3 * c.sample);
      b.pins.drive(kPin[1], !b.pins.input_level(kPin[1]));
      b.run((c.n - 1) * c.sample);
      b.pins.drive(kPin[1], !b.pins.input_level(kPin[1]));
    }
    b.run(10 * c.sample);
    EXPECT_EQ(b.lines.history.size(), before);
  }
}

TEST_F(TimerTest, InputPrescalerAndIndirectInput) {
  configure();
  // Channel 1 from TI2 (PE11, filter 15), capturing every second edge.
  tim.write(CCMR1, 2U | 1U << 2 | direct(15) << 8, 4);
  tim.write(CCER, 1, 4);
  board.run(5 * kUs);
  pulse(kPin[1], 2 * kUs);
  board.run(2 * kUs);
  EXPECT_EQ(sr() & CC1IF, 0U);
  pulse(kPin[1], 2 * kUs);
  board.run(2 * kUs);
  EXPECT_EQ(sr() & CC1IF, CC1IF);
  pulse(kPin[0], 2 * kUs); // its own pin no longer feeds it
  board.run(2 * kUs);
  EXPECT_EQ(sr() & CC1OF, 0U);
}

TEST_F(TimerTest, SoftwareCaptureAndUpdateGeneration) {
  configure();
  board.run_until(t0 + 42 * kUs);
  tim.write(EGR, 1U << 1, 4); // CC1G
  EXPECT_EQ(tim.peek(CCR1), 42U);
  EXPECT_EQ(sr() & CC1IF, CC1IF);
  tim.write(EGR, UG, 4);
  EXPECT_EQ(cnt(), 0U);
  EXPECT_EQ(sr() & UIF, UIF);
  board.run(kUs);
  EXPECT_EQ(cnt(), 1U);
}

TEST_F(TimerTest, IgnoresWritesAndEdgesWithoutItsClock) {
  configure();
  board.clocks.apb2 &= ~(1U << Timer1::kRccApb2Bit);
  tim.write(CNT, 500, 4);
  pulse(kPin[0], kUs);
  EXPECT_EQ(tim.read(CNT, 4), 0U);
  board.clocks.apb2 = ~0U;
  EXPECT_EQ(sr() & CC1IF, 0U);
  EXPECT_NE(cnt(), 500U);
}

} // namespace
} // namespace vboard
