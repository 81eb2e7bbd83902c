// The analog sample collector on the board: slots follow ranks, a late
// conversion is never lost, an overrun restarts the scan in step.
#include "board/board_helpers.h"
#include "board/cores.h"
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/native_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace vboard {
namespace {

constexpr std::array<Pin, 6> kRankPins = {PC(2), PC(4), PB(0), PC(1), PB(1), PC(5)};
constexpr std::uint32_t kEoc = 1U << 1, kOvr = 1U << 5;
constexpr int kAdcException = exc::kIrqBase + irq::kAdc;

// Distinct levels on the six inputs, so that a slot holding another rank's
// result shows at once. The pedal (rank 4) starts at rest, which keeps the
// control pass running back to back and the core busy between interrupts;
// the steering (rank 2) sits inside its centre band.
constexpr std::array<double, 6> kVolts = {0.2, 1.6, 1.2, 0.05, 2.2, 2.7};

std::array<std::uint16_t, 6> codes_of(const std::array<double, 6> &volts) {
  std::array<std::uint16_t, 6> codes{};
  for (std::size_t i = 0; i < 6; ++i)
    codes[i] = static_cast<std::uint16_t>(std::lround(volts[i] * 4095.0 / 3.3));
  return codes;
}

class Collector : public ::testing::TestWithParam<CoreKind> {
protected:
  Collector() {
    for (std::size_t i = 0; i < 6; ++i)
      b.set_analog_volts(kRankPins[i], kVolts[i]);
  }
  Board b{OptionsFor(GetParam())};
  const std::array<std::uint16_t, 6> codes = codes_of(kVolts);

  std::array<std::uint32_t, 6> slots() {
    std::array<std::uint32_t, 6> s{};
    for (std::size_t i = 0; i < 6; ++i)
      s[i] = b.read_var("adcVal", i);
    return s;
  }
  // Every slot holds its own rank's level.
  ::testing::AssertionResult aligned() {
    const auto s = slots();
    for (std::size_t i = 0; i < 6; ++i)
      if (s[i] != codes[i])
        return ::testing::AssertionFailure()
               << "slot " << i << " holds " << s[i] << ", rank " << i + 1 << " reads " << codes[i];
    return ::testing::AssertionSuccess();
  }
};

TEST_P(Collector, FirstSixDeliveriesFillTheSlotsInRankOrder) {
  ASSERT_TRUE(
      run_until_true(b, ms(100), kTimePerUs / 2, [&] { return b.chip().adc.conversions() >= 5; }));
  EXPECT_EQ(b.read_var("convEnd"), 0U);
  // The sixth delivery, seen access by access: the flag rises inside the
  // handler, before the control pass can take the set.
  EXPECT_TRUE(step_until(b, us(10), [&] { return b.read_var("convEnd") == 1; }));
  EXPECT_EQ(b.chip().adc.conversions(), 6U);
  EXPECT_EQ(b.read_var("cnt"), 0U);
  EXPECT_TRUE(aligned());

  // And so on, scan after scan.
  b.run_for(ms(5));
  EXPECT_TRUE(aligned());
  EXPECT_EQ(b.chip().adc.overruns(), 0U);
}

// Mended: the HAL's routine clears only the start flag after the callback,
// so a conversion that ends while the callback runs keeps its end-of-
// conversion flag and is delivered by the next entry. Each trial holds the
// interrupt back by a little less than one conversion time, by a different
// amount, so that the next conversion ends at every point of the handler.
TEST_P(Collector, AConversionEndingDuringTheHandlerReachesTheNextSlot) {
  ASSERT_TRUE(run_to_first_pass(b));
  b.run_for(us(100));
  ASSERT_TRUE(aligned());
  const Time conversion = b.chip().adc.conversion_time(0);
  ASSERT_EQ(conversion, 1088U) << "68 cycles at 21 MHz";

  int during_handler = 0;
  for (Time lateness = conversion - 200; lateness < conversion; lateness += 2) {
    SCOPED_TRACE("lateness " + std::to_string(lateness));
    // Right after a conversion has ended (its handler runs at once).
    const auto seen = b.chip().adc.conversions();
    ASSERT_TRUE(step_until(b, us(5), [&] { return b.chip().adc.conversions() != seen; }));
    const Time ended = b.now();
    // The next conversion's handler comes `lateness` after its end.
    b.hold_off_irq(irq::kAdc, ended + conversion + lateness - b.now());
    const auto next = b.chip().adc.conversions() + 1;
    const auto overruns = b.chip().adc.overruns();
    bool landed_in_handler = false;
    while (b.now() < ended + 3 * conversion) {
      step_once(b);
      if (b.chip().adc.conversions() == next + 1 && b.chip().scs.active(kAdcException) &&
          (b.peek(kAdcSr) & kOvr) == 0)
        landed_in_handler = true;
    }
    b.run_for(us(40));
    if (landed_in_handler) {
      ++during_handler;
      EXPECT_EQ(b.chip().adc.overruns(), overruns) << "nothing was lost";
    }
    ASSERT_TRUE(aligned());
  }
  EXPECT_GT(during_handler, 0) << "no conversion ended inside the handler";
  b.run_for(ms(2));
  EXPECT_TRUE(aligned());
}

// Mended: an overrun stops the scan on this chip; the error callback starts
// it again from rank 1 with the slot counter at 0, so the slots stay in step
// and the pedal keeps control of the drive outputs.
TEST_P(Collector, AfterAnOverrunTheScanRestartsInStepAndThePedalStillDrives) {
  ASSERT_TRUE(run_to_first_pass(b));
  b.run_for(us(100));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto overruns = b.chip().adc.overruns();
    // Longer than two conversion times, from wherever the scan is: a result
    // lands on an unread one.
    b.hold_off_irq(irq::kAdc, us(7) + static_cast<Time>(i) * 37);
    b.run_for(us(60));
    ASSERT_GT(b.chip().adc.overruns(), overruns);
    EXPECT_TRUE(b.chip().adc.converting()) << "the scan runs again";
    EXPECT_TRUE(aligned());
    b.run_for(us(13) + static_cast<Time>(i) * 101);
  }

  // The pedal still moves the throttle: press, ease back (the throttle
  // rises to the lower sample), release.
  for (const auto &[pedal, throttle] :
       {std::pair<std::uint16_t, std::uint32_t>{3000, 0}, {2000, 2000}, {0, 0}}) {
    SCOPED_TRACE(pedal);
    b.set_pedal(pedal);
    b.run_for(us(40));
    ASSERT_TRUE(await_pass_end(b));
    ASSERT_TRUE(await_pass_end(b));
    EXPECT_EQ(b.read_var("gazdeger"), pedal);
    EXPECT_EQ(b.read_var("throotle"), throttle);
    EXPECT_EQ(b.dac_code(1), throttle);
    EXPECT_EQ(b.dac_code(2), throttle);
  }
}

// The collector's own checks, made by calling it from outside the scan.
// Native only by nature: the firmware's functions are called directly on
// the host, with the board paused.
class CollectorDirect : public ::testing::Test {
protected:
  void SetUp() override {
    for (std::size_t i = 0; i < 6; ++i)
      b.set_analog_volts(kRankPins[i], kVolts[i]);
    ASSERT_TRUE(run_to_first_pass(b));
    b.run_for(us(100));
  }
  template <typename F> F *function(const char *name) {
    const auto sym = b.core().symbol(name);
    return sym ? reinterpret_cast<F *>(sym->address) : nullptr;
  }
  struct Snapshot {
    std::uint32_t cnt, conv_end;
    std::array<std::uint32_t, 6> slots;
    bool operator==(const Snapshot &) const = default;
  };
  Snapshot snapshot() {
    Snapshot s{b.read_var("cnt"), b.read_var("convEnd"), {}};
    for (std::size_t i = 0; i < 6; ++i)
      s.slots[i] = b.read_var("adcVal", i);
    return s;
  }
  NativeCore &core() { return static_cast<NativeCore &>(b.core()); }

  Board b{OptionsFor(CoreKind::native)};
};

TEST_F(CollectorDirect, ACallbackForAnotherHandleChangesNothing) {
  auto *callback = function<void(void *)>("HAL_ADC_ConvCpltCallback");
  ASSERT_NE(callback, nullptr);
  const auto hadc1 = b.core().symbol("hadc1");
  ASSERT_TRUE(hadc1);
  // Another ADC handle: zeroed storage the size of the firmware's.
  std::array<std::uint64_t, 64> other{};
  ASSERT_LE(hadc1->size, sizeof other);

  const Snapshot before = snapshot();
  core().call_direct([&] { callback(other.data()); });
  EXPECT_EQ(snapshot(), before);

  // The same call for hadc1 does deliver: the slot counter moves on.
  core().call_direct([&] { callback(reinterpret_cast<void *>(hadc1->address)); });
  EXPECT_EQ(b.read_var("cnt"), (before.cnt + 1) % 6);
}

TEST_F(CollectorDirect, AnEntryWithTheEndOfConversionClearCallsNoCallback) {
  auto *handler = function<void()>("ADC_IRQHandler");
  ASSERT_NE(handler, nullptr);
  // Between conversions: the last result has been read.
  ASSERT_TRUE(step_until(b, us(5), [&] { return (b.peek(kAdcSr) & kEoc) == 0; }));
  const Snapshot before = snapshot();
  core().call_direct([&] { handler(); });
  EXPECT_EQ(snapshot(), before);

  // With the flag up (the interrupt held back), the same entry delivers.
  b.hold_off_irq(irq::kAdc, us(10));
  ASSERT_TRUE(step_until(b, us(5), [&] { return (b.peek(kAdcSr) & kEoc) != 0; }));
  const Snapshot flagged = snapshot();
  core().call_direct([&] { handler(); });
  EXPECT_EQ(b.read_var("cnt"), (flagged.cnt + 1) % 6);
  EXPECT_EQ(b.peek(kAdcSr) & kEoc, 0U) << "the result was read";
}

INSTANTIATE_TEST_SUITE_P(Cores, Collector, AllCores(), CoreName);

} // namespace
} // namespace vboard
