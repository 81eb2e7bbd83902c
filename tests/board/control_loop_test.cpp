// The control pass on the board: sample hand-off, throttle ramp and release,
// pass timing, drive outputs and the steering differential, switch mirrors.
#include "board/board_helpers.h"
#include "board/cores.h"
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/native_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {
namespace {

// The named sample values in hand-off order, with the pin of their scan rank.
constexpr std::array<const char *, 6> kNamed = {"direksiyondeger1", "direksiyondeger2",
                                                "direksiyondeger3", "gazdeger",
                                                "okunandeger5",     "okunandeger6"};
constexpr std::array<Pin, 6> kRankPins = {PC(2), PC(4), PB(0), PC(1), PB(1), PC(5)};

constexpr std::uint16_t kPedalThreshold = 75;

class ControlLoop : public ::testing::TestWithParam<CoreKind> {
protected:
  Board b{OptionsFor(GetParam())};

  std::uint32_t var(const char *name, std::size_t index = 0) { return b.read_var(name, index); }

  // Waits until the pass whose hand-off took the pedal pair (first, last)
  // is under way.
  bool await_pedal_pair(std::uint16_t first, std::uint16_t last) {
    return run_until_true(
               b, b.now() + ms(250), us(20),
               [&] { return var("ADC_value_first") == first && var("ADC_value_last") == last; })
        .has_value();
  }

  // Two pass ends after the inputs have been converted: the second pass
  // began after the first end, so it worked on the inputs as they are now.
  void two_passes() {
    b.run_for(us(40)); // two full scans
    ASSERT_TRUE(await_pass_end(b));
    ASSERT_TRUE(await_pass_end(b));
  }

  // Brings throotle to `t` the way a driver would: release, press fully,
  // then ease back to `t` (a falling sample lifts the throttle to it), and
  // hold. A held pedal keeps it there. 4095 cannot be reached by easing
  // back, so it is written during a hold at 4095, where the clamp keeps it.
  void set_throttle(std::uint16_t t) {
    for (const std::uint16_t pedal : {std::uint16_t{0}, std::uint16_t{4095}, t}) {
      b.set_pedal(pedal);
      two_passes();
    }
    if (t == 4095) {
      b.write_var("throotle", 4095);
      two_passes();
    }
    ASSERT_EQ(var("throotle"), t);
  }
};

TEST_P(ControlLoop, FirstPassWithoutASampleSetWritesZeroAndAlreadyMirrors) {
  b.set_pedal(3000);
  b.set_steering(2500);
  b.drive_input(PB(11), true);
  b.drive_input(PB(8), true);
  // Up to the start of the scan, then access by access to the end of the
  // start sequence (the second DAC channel switched on).
  ASSERT_TRUE(
      run_until_true(b, ms(100), kTimePerUs / 5, [&] { return b.chip().adc.converting(); }));
  ASSERT_TRUE(step_until(b, us(20), [&] { return b.chip().dac.enabled(2); }));
  ASSERT_FALSE(b.pin_high(PD(11))) << "the first pass has not begun";
  // Something non-zero in both data registers, so the pass's zero shows.
  b.chip().dac.write(0x08, 1234, 4);
  b.chip().dac.write(0x14, 1234, 4);

  // PB7 is the last output the pass writes.
  ASSERT_TRUE(step_until(b, us(20), [&] { return b.pin_high(PB(7)); }));
  EXPECT_LT(b.chip().adc.conversions(), 6U) << "no scan has finished";
  EXPECT_EQ(var("convEnd"), 0U);
  for (const char *name : kNamed)
    EXPECT_EQ(var(name), 0U) << name;
  EXPECT_EQ(var("throotle"), 0U);
  EXPECT_EQ(dhr(b, 1), 0U);
  EXPECT_EQ(dhr(b, 2), 0U);
  EXPECT_TRUE(b.pin_high(PD(11)));
  EXPECT_TRUE(b.pin_high(PB(13)));
  for (const Pin p : {PD(6), PB(12), PA(7)})
    EXPECT_TRUE(b.pin_high(p)) << p.str();
}

TEST_P(ControlLoop, HandOffCopiesTheSixSlotsInTableOrderAndOnlyOnAFreshSet) {
  // Distinct levels on the six inputs: each named value must come from its
  // own pin, through its rank and its slot.
  const std::array<std::uint16_t, 6> codes = {111, 2222, 333, 1444, 555, 666};
  for (std::size_t i = 0; i < 6; ++i)
    b.set_analog(kRankPins[i], codes[i]);
  ASSERT_TRUE(run_to_first_pass(b));
  two_passes();
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(var(kNamed[i]), codes[i]) << kNamed[i];

  // Switch the converter off so that nothing but the test writes the
  // sample set, and hand the pass a set of its own.
  b.chip().adc.write(0x08, b.peek(kAdcCr2) & ~1U, 4);
  b.run_for(us(10));
  const auto conversions = b.chip().adc.conversions();
  const std::array<std::uint16_t, 6> fresh = {101, 2202, 303, 1404, 505, 606};
  for (std::size_t i = 0; i < 6; ++i)
    b.write_var("adcVal", fresh[i], i);
  b.write_var("convEnd", 1);
  two_passes();
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(var(kNamed[i]), fresh[i]) << kNamed[i];
  EXPECT_EQ(var("convEnd"), 0U);

  // New slot contents without the completion flag are not taken.
  for (std::size_t i = 0; i < 6; ++i)
    b.write_var("adcVal", static_cast<std::uint32_t>(3000 + i), i);
  two_passes();
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(var(kNamed[i]), fresh[i]) << kNamed[i];
  EXPECT_EQ(b.chip().adc.conversions(), conversions) << "the converter stayed off";
}

// One pass per row, in order: each row starts where the one before left the
// pedal and the throttle. The ramp step is always 0 (the divisor dwarfs any
// 16-bit change), so the throttle moves only through the clamps and the
// release: it never follows a rising pedal.
struct ThrottleRow {
  std::uint16_t prev, sample, throttle_in, throttle_out;
};

TEST_P(ControlLoop, ThrottleRampAndRelease) {
  const ThrottleRow rows[] = {
      {0, 1000, 0, 0},          // pedal pressed from rest: the throttle stays 0
      {1000, 1000, 0, 0},       // held
      {1000, 4095, 0, 0},       // the largest rise still has a step of 0
      {4095, 3000, 0, 3000},    // first fall: the throttle rises to the sample
      {3000, 2000, 3000, 3000}, // fall with the throttle above the sample: stays
      {2000, 2000, 3000, 2000}, // held with the throttle above: drops to the sample
      {2000, 2000, 2000, 2000}, // held with the throttle equal: rewritten
      {2000, 3500, 2000, 2000}, // rise with the throttle below: stays
      {3500, 2000, 2000, 2000}, // fall with the throttle equal: the sample
      {2000, 1999, 2000, 2000}, // fall by one, throttle above: stays
      {1999, 2500, 2000, 2000}, // rise, throttle below: stays
      {2500, 76, 2000, 2000},   // fall to just above the threshold: stays
      {76, 76, 2000, 76},       // held at 76: drops to it
      {76, 75, 76, 0},          // 75 releases
      {75, 3000, 0, 0},         // pressed again from release
      {3000, 76, 0, 76},        // fall from rest to 76: rises to 76
      {76, 4095, 76, 76},       // rise from 76 to full: stays
      {4095, 4094, 76, 4094},   // fall by one: rises to the sample
      {4094, 4095, 4094, 4094}, // rise by one: stays
      {4095, 0, 4094, 0},       // released to 0
  };
  const std::size_t n = std::size(rows);

  b.set_steering(2000); // centre: both outputs carry the throttle
  ASSERT_TRUE(run_to_first_pass(b));
  b.run_for(ms(1));
  for (std::size_t i = 0; i < n; ++i) {
    const ThrottleRow &r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + std::to_string(r.prev) + " -> " +
                 std::to_string(r.sample));
    const bool waits = r.sample > kPedalThreshold;
    const bool next_releases = i + 1 < n && rows[i + 1].sample <= kPedalThreshold;
    if (i == 0 || rows[i - 1].sample <= kPedalThreshold) {
      // The passes run back to back: the next one takes the new sample.
      b.set_pedal(r.sample);
      if (waits) {
        ASSERT_TRUE(await_pedal_pair(r.prev, r.sample));
      }
    } else if (waits) {
      // The pedal was set during the last pass's wait; this pass began
      // where that one ended.
      ASSERT_EQ(var("ADC_value_first"), r.prev);
      ASSERT_EQ(var("ADC_value_last"), r.sample);
    }
    if (waits) {
      // Inside the wait: the step (0) is applied, the clamp is still to come.
      EXPECT_EQ(var("throotle"), r.throttle_in);
      // The next sample must be on the pin before this pass ends. A release
      // comes after this row's result has been seen: a pass with no wait
      // follows at once. The hold pass this puts between them must keep the
      // throttle, which the table has to allow.
      if (i + 1 < n && !next_releases) b.set_pedal(rows[i + 1].sample);
      if (next_releases) {
        ASSERT_LE(r.throttle_out, r.sample) << "table: hold before a release";
      }
      ASSERT_TRUE(await_pass_end(b, ms(110), us(100)));
    } else {
      // After a pass with a wait, the hold pass put in before the release
      // has to end first.
      if (i > 0 && rows[i - 1].sample > kPedalThreshold) {
        ASSERT_TRUE(await_pass_end(b, ms(110), us(100)));
      }
      b.run_for(us(50));
    }
    EXPECT_EQ(var("throotle"), r.throttle_out);
    EXPECT_EQ(b.dac_code(1), r.throttle_out);
    EXPECT_EQ(b.dac_code(2), r.throttle_out);
    if (next_releases && waits) b.set_pedal(rows[i + 1].sample);
  }
}

// The ends of consecutive passes, each seen within a microsecond: a coarse
// look finds one, then each next one is looked for finely near 100 ms on.
std::vector<Time> pass_ends(Board &b, int count) {
  std::vector<Time> ends;
  auto coarse = await_pass_end(b, ms(250), us(100));
  if (!coarse) return ends;
  Time from = *coarse - us(100);
  for (int i = 0; i < count; ++i) {
    b.run_until(from + ms(99));
    const auto end = await_pass_end(b, ms(3), us(1));
    if (!end) return ends;
    ends.push_back(*end);
    from = *end;
  }
  return ends;
}

// A sample of 75 releases at once and lets the passes run back to back; 76
// runs the ramp and its 100 ms wait.
TEST_P(ControlLoop, PedalThresholdBetween75And76) {
  struct Case {
    std::uint16_t pedal, throttle;
    bool waits;
  };
  b.set_steering(2000);
  ASSERT_TRUE(run_to_first_pass(b));
  for (const Case c : {Case{75, 0, false}, Case{76, 76, true}}) {
    SCOPED_TRACE(c.pedal);
    b.set_pedal(3000);
    b.run_for(ms(1));
    ASSERT_TRUE(await_pass_end(b));
    b.set_pedal(2000); // a fall: the throttle rises to 2000
    ASSERT_TRUE(await_pass_end(b));
    ASSERT_TRUE(await_pass_end(b));
    ASSERT_EQ(b.read_var("throotle"), 2000U);

    b.set_pedal(c.pedal);
    ASSERT_TRUE(await_pass_end(b)); // the pass that took 2000 again
    if (c.waits) {
      const auto ends = pass_ends(b, 2);
      ASSERT_EQ(ends.size(), 2U);
      EXPECT_GT(ends[1] - ends[0], ms(100));
    } else {
      const auto t0 = await_pass_end(b, ms(1), us(1));
      const auto t1 = await_pass_end(b, ms(1), us(1));
      ASSERT_TRUE(t0 && t1);
      EXPECT_LT(*t1 - *t0, us(20)) << "no wait: the next pass follows at once";
    }
    EXPECT_EQ(b.read_var("ADC_value_last"), c.pedal);
    EXPECT_EQ(b.read_var("throotle"), c.throttle);
    EXPECT_EQ(b.dac_code(1), c.throttle);
    EXPECT_EQ(b.dac_code(2), c.throttle);
  }
}

TEST_P(ControlLoop, PassWithThePedalPressedLasts100To101Ms) {
  b.set_pedal(3000);
  b.set_steering(2000);
  ASSERT_TRUE(run_to_first_pass(b));
  b.run_for(ms(1));
  const auto ends = pass_ends(b, 4);
  ASSERT_EQ(ends.size(), 4U);
  for (std::size_t i = 1; i < ends.size(); ++i) {
    const Time period = ends[i] - ends[i - 1];
    EXPECT_GT(period, ms(100)) << to_us(period);
    // The wait plus the pass's own few dozen accesses.
    EXPECT_LE(period, ms(101) + us(20)) << to_us(period);
  }
}

TEST_P(ControlLoop, PassSpanningAWrapOfTheTickLastsAsLong) {
  b.set_pedal(3000);
  b.set_steering(2000);
  ASSERT_TRUE(run_to_first_pass(b));
  ASSERT_TRUE(await_pass_end(b));
  // The wait under way sees the counter jump and ends; the next pass starts
  // its wait 16 ticks before the counter wraps.
  b.write_var("uwTick", 0xFFFFFFF0U);
  const auto start = await_pass_end(b, ms(3), us(1));
  ASSERT_TRUE(start);
  ASSERT_GE(b.read_var("uwTick"), 0xFFFFFFF0U);
  b.run_until(*start + ms(99));
  const auto end = await_pass_end(b, ms(3), us(1));
  ASSERT_TRUE(end);
  EXPECT_LT(b.read_var("uwTick"), 200U) << "the counter wrapped";
  EXPECT_GT(*end - *start, ms(100)) << to_us(*end - *start);
  EXPECT_LE(*end - *start, ms(101) + us(20)) << to_us(*end - *start);
}

// The lowered output: T - 2.008 * D rounded down, at least 0, in exact
// integer arithmetic.
std::uint32_t lowered(std::uint32_t t, std::uint32_t d) {
  const std::int64_t num =
      1000 * static_cast<std::int64_t>(t) - 2008 * static_cast<std::int64_t>(d);
  return num <= 0 ? 0U : static_cast<std::uint32_t>(num / 1000);
}

struct SteerCase {
  std::uint16_t throttle, steering, ch1, ch2;
};

TEST_P(ControlLoop, SteeringDifferentialThroughPedalAndSteering) {
  const SteerCase cases[] = {
      {3000, 2500, 2397, 3000}, // D = 300 above the band lowers channel 1
      {3000, 1000, 3000, 1393}, // D = 800 below lowers channel 2
      {3000, 1799, 3000, 2997}, // first values that lower a channel
      {3000, 2201, 2997, 3000},
      {3000, 1800, 3000, 3000}, // band edges and just inside: both carry
                                // T
      {3000, 1801, 3000, 3000},
      {3000, 2199, 3000, 3000},
      {3000, 2200, 3000, 3000},
      {100, 2201, 97, 100}, // D = 1 costs 3 counts after rounding down
      {100, 1799, 100, 97},
      {1000, 2325, 749, 1000}, // 2.008 * 125 is exactly 251: 749, not 748
      {1000, 1675, 1000, 749},
      {500, 4095, 0, 500},     // the deviation eats the whole throttle
      {4095, 4095, 289, 4095}, // full throttle never reaches 0
      {4095, 0, 4095, 480},
  };
  ASSERT_TRUE(run_to_first_pass(b));
  std::uint16_t throttle = 0;
  for (const SteerCase &c : cases) {
    SCOPED_TRACE("throttle " + std::to_string(c.throttle) + ", steering " +
                 std::to_string(c.steering));
    if (c.throttle != throttle) {
      b.set_steering(2000);
      set_throttle(c.throttle);
      throttle = c.throttle;
    }
    b.set_steering(c.steering);
    two_passes();
    EXPECT_EQ(var("throotle"), c.throttle);
    EXPECT_EQ(b.dac_code(1), c.ch1);
    EXPECT_EQ(b.dac_code(2), c.ch2);
  }
}

// Every reachable input pair of the steering differential against the
// integer formula. Native only by nature: it calls the firmware's routine
// directly on the host, with the board paused.
TEST(SteeringDifferential, EveryThrottleAndSteeringMatchesTheIntegerFormula) {
  Board b{OptionsFor(CoreKind::native)};
  ASSERT_TRUE(run_to_first_pass(b));
  b.run_for(us(100));
  const auto sym = b.core().symbol("hesapla");
  ASSERT_TRUE(sym);
  const auto hesapla = reinterpret_cast<float (*)(int, int)>(sym->address);
  auto &core = static_cast<NativeCore &>(b.core());
  Dac &dac = b.chip().dac;
  constexpr std::uint32_t kUnwritten = 0xABC;

  // A value no write of the routine can produce marks the channels it must
  // leave alone; it is put back at the start of each band segment, and in
  // between each call's expected writes are followed.
  std::uint64_t mismatches = 0;
  core.call_direct([&] {
    for (std::uint32_t t = 1; t <= 4095; ++t) {
      std::uint32_t want1 = kUnwritten, want2 = kUnwritten;
      for (std::uint32_t s = 0; s <= 4095; ++s) {
        if (s == 0 || s == 1800 || s == 2200) {
          dac.write(0x08, kUnwritten, 4);
          dac.write(0x14, kUnwritten, 4);
          want1 = want2 = kUnwritten;
        }
        const float z = hesapla(static_cast<int>(s), static_cast<int>(t));
        if (s > 2200) {
          want1 = lowered(t, s - 2200);
        } else if (s < 1800) {
          want2 = lowered(t, 1800 - s);
        } else if (s != 1800 && s != 2200) {
          want1 = want2 = t;
        }
        const std::uint32_t got1 = b.peek(kDacDhr12r1), got2 = b.peek(kDacDhr12r2);
        if (got1 != want1 || got2 != want2 || z != 0.0F) {
          if (++mismatches <= 10)
            ADD_FAILURE() << "T " << t << " s " << s << ": got " << got1 << "/" << got2 << " want "
                          << want1 << "/" << want2 << " result " << z;
        }
      }
    }
  });
  EXPECT_EQ(mismatches, 0U);

  // Throttles the pedal cannot produce, with their named results.
  struct Named {
    int t, s;
    std::uint32_t ch1, ch2;
  };
  core.call_direct([&] {
    for (const Named n : {Named{2, 2201, 0, kUnwritten}, Named{2, 1799, kUnwritten, 0},
                          Named{4095, 4095, 289, kUnwritten}, Named{4095, 0, kUnwritten, 480}}) {
      dac.write(0x08, kUnwritten, 4);
      dac.write(0x14, kUnwritten, 4);
      hesapla(n.s, n.t);
      EXPECT_EQ(b.peek(kDacDhr12r1), n.ch1) << n.t << " " << n.s;
      EXPECT_EQ(b.peek(kDacDhr12r2), n.ch2) << n.t << " " << n.s;
    }
  });
}

// --- switch mirrors ------------------------------------------------------

struct MirrorRow {
  Pin input;
  std::vector<Pin> outputs;
};

const std::vector<MirrorRow> &mirror_table() {
  static const std::vector<MirrorRow> rows = {
      {PB(11), {PD(6), PB(12), PA(7)}},
      {PE(6), {PB(5)}},
      {PE(4), {PD(2), PB(14), PB(15)}},
      {PE(2), {PE(5)}},
      {PB(8), {PB(7)}},
  };
  return rows;
}

const std::vector<Pin> kSpareOutputs = {PA(15), PC(9),  PC(11), PC(13),
                                        PD(0),  PD(10), PE(7),  PE(12)};

// Every plain output the firmware drives, with its level now.
std::vector<bool> output_levels(Board &b) {
  std::vector<bool> levels;
  for (const auto &row : mirror_table())
    for (const Pin p : row.outputs)
      levels.push_back(b.pin_high(p));
  for (const Pin p : kSpareOutputs)
    levels.push_back(b.pin_high(p));
  levels.push_back(b.pin_high(PD(11)));
  levels.push_back(b.pin_high(PB(13)));
  return levels;
}

TEST_P(ControlLoop, EachSwitchDrivesExactlyItsOutputGroup) {
  const auto &rows = mirror_table();
  for (const auto &row : rows)
    b.drive_input(row.input, false);
  ASSERT_TRUE(run_to_first_pass(b));
  b.run_for(us(50)); // pedal at rest: passes back to back
  for (const auto &row : rows) {
    SCOPED_TRACE(row.input.str());
    for (const bool level : {true, false}) {
      b.drive_input(row.input, level);
      b.run_for(us(20));
      for (const auto &other : rows)
        for (const Pin p : other.outputs)
          EXPECT_EQ(b.pin_high(p), &other == &row && level) << p.str();
      EXPECT_TRUE(b.pin_high(PD(11)));
      EXPECT_TRUE(b.pin_high(PB(13)));
    }
  }
  for (const Pin p : kSpareOutputs)
    EXPECT_FALSE(b.pin_high(p)) << p.str();
}

TEST_P(ControlLoop, SpareInputsAndUnusedAnalogInputsChangeNoOutput) {
  // A live throttle with steering off centre, so that any influence shows.
  b.set_steering(2500);
  for (const Pin p : {PB(11), PE(4)})
    b.drive_input(p, true);
  ASSERT_TRUE(run_to_first_pass(b));
  set_throttle(3000);
  two_passes();
  ASSERT_EQ(b.dac_code(1), 2397U);
  ASSERT_EQ(b.dac_code(2), 3000U);
  const auto levels = output_levels(b);

  for (const Pin p : {PE(8), PE(10), PE(15)}) {
    SCOPED_TRACE(p.str());
    for (const bool level : {true, false}) {
      b.drive_input(p, level);
      two_passes();
      EXPECT_EQ(output_levels(b), levels);
      EXPECT_EQ(b.dac_code(1), 2397U);
      EXPECT_EQ(b.dac_code(2), 3000U);
    }
  }
  for (const Pin p : {PC(2), PB(0), PB(1), PC(5)}) {
    SCOPED_TRACE(p.str());
    for (const std::uint16_t code : {std::uint16_t{4095}, std::uint16_t{1000}, std::uint16_t{0}}) {
      b.set_analog(p, code);
      two_passes();
      EXPECT_EQ(output_levels(b), levels);
      EXPECT_EQ(b.dac_code(1), 2397U);
      EXPECT_EQ(b.dac_code(2), 3000U);
      EXPECT_EQ(var("throotle"), 3000U);
    }
  }
  for (const Pin p : kSpareOutputs)
    EXPECT_FALSE(b.pin_high(p)) << p.str();
}

INSTANTIATE_TEST_SUITE_P(Cores, ControlLoop, AllCores(), CoreName);

} // namespace
} // namespace vboard
