// Interrupt priorities under load, and the stops that end the control pass.
#include "board/board_helpers.h"
#include "board/cores.h"
#include "vboard/board.h"
#include "vboard/chip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {
namespace {

constexpr int kUsart2Exception = exc::kIrqBase + irq::kUsart2;

class Load : public ::testing::TestWithParam<CoreKind> {
protected:
  Board b{OptionsFor(GetParam())};

  void SetUp() override {
    b.set_pedal(3000);
    b.set_steering(2000);
    ASSERT_TRUE(run_to_first_pass(b));
    b.run_for(ms(1));
  }
};

// The receiver's handler runs at pre-emption level 1. An entry with no byte
// waiting keeps it in its read for the whole 10 ms limit: meanwhile the
// tick, the ADC and the capture, all at level 0, keep being served.
TEST_P(Load, TickAdcAndCapturePreemptTheReceiver) {
  b.raise_stray_irq(irq::kUsart2);
  ASSERT_TRUE(run_until_true(b, b.now() + us(50), 1,
                             [&] { return b.chip().scs.active(kUsart2Exception); }));
  const std::uint32_t tick = b.read_var("uwTick");
  const auto conversions = b.chip().adc.conversions();
  const auto sets = [&] { return b.read_var("convEnd"); };
  b.write_var("convEnd", 0);
  b.pulse(PE(9), us(10), us(1000), 4);

  b.run_for(ms(5));
  ASSERT_TRUE(b.chip().scs.active(kUsart2Exception)) << "still inside the receiver's handler";
  EXPECT_GE(b.read_var("uwTick") - tick, 4U) << "SysTick";
  EXPECT_GT(b.chip().adc.conversions() - conversions, 1500U) << "ADC";
  EXPECT_EQ(sets(), 1U) << "the collector delivered whole sets";
  EXPECT_EQ(b.chip().adc.overruns(), 0U);
  const std::uint32_t captured = b.read_var("capture_value_TIM1_CH1");
  EXPECT_GE(captured, 990U) << "TIM1 capture";
  EXPECT_LE(captured, 1000U);

  b.run_for(ms(7));
  EXPECT_FALSE(b.chip().scs.active(kUsart2Exception)) << "the read gave up after 10 ms";
  EXPECT_EQ(b.state(), RunState::running);
}

// Everything at full rate for two seconds: a 1 kHz train on all four
// capture inputs at once and frames back to back at 9600 baud. The ADC
// still has each result read within one conversion time, and no byte is
// lost.
TEST_P(Load, TheAdcKeepsItsBudgetUnderFullCaptureAndSerialTraffic) {
  const Time span = ms(2000);
  const std::vector<std::uint8_t> one = {0x55, 0x04, 0x10, 0x69, 0x07, 0x03, 0x0A};
  std::vector<std::uint8_t> stream;
  while (static_cast<Time>(stream.size()) * b.chip().usart2.frame_time() < span)
    stream.insert(stream.end(), one.begin(), one.end());
  b.serial_send(SerialPort::usart2, stream);
  for (const Pin p : {PE(9), PE(11), PE(13), PE(14)})
    b.pulse(p, us(100), us(1000), 2000);

  const auto conversions = b.chip().adc.conversions();
  b.run_for(span);
  EXPECT_EQ(b.chip().adc.overruns(), 0U);
  EXPECT_EQ(b.chip().usart2.overruns(), 0U);
  EXPECT_NEAR(static_cast<double>(b.chip().adc.conversions() - conversions), 2 * 308824.0, 10.0);
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
  // The pedal is still read: easing back lifts the throttle to it.
  b.set_pedal(2000);
  b.run_for(us(40));
  ASSERT_TRUE(await_pass_end(b));
  ASSERT_TRUE(await_pass_end(b));
  EXPECT_EQ(b.read_var("throotle"), 2000U);
  EXPECT_EQ(b.state(), RunState::running);
}

// Every stop drops both drive outputs to 0 before it spins.
class Stops : public ::testing::TestWithParam<CoreKind> {
protected:
  Board b{OptionsFor(GetParam())};

  // Both outputs live: pressed, then eased back so the throttle follows.
  void drive() {
    b.set_steering(2000);
    b.set_pedal(3000);
    ASSERT_TRUE(run_to_first_pass(b));
    b.run_for(ms(1));
    ASSERT_TRUE(await_pass_end(b));
    b.set_pedal(2500);
    ASSERT_TRUE(await_pass_end(b));
    ASSERT_TRUE(await_pass_end(b));
    ASSERT_EQ(b.dac_code(1), 2500U);
    ASSERT_EQ(b.dac_code(2), 2500U);
  }
  void expect_stopped(RunState state) {
    EXPECT_EQ(b.state(), state) << to_string(b.state());
    EXPECT_EQ(b.dac_code(1), 0U);
    EXPECT_EQ(b.dac_code(2), 0U);
    EXPECT_EQ(b.dac_volts(1), 0.0);
    EXPECT_EQ(b.dac_volts(2), 0.0);
    // And so it stays: the pass never runs again.
    b.run_for(ms(300));
    EXPECT_EQ(b.state(), state);
    EXPECT_EQ(b.dac_code(1), 0U);
    EXPECT_EQ(b.dac_code(2), 0U);
  }
};

TEST_P(Stops, AnUnexpectedInterruptStopsInDefaultHandlerWithTheOutputsAtZero) {
  drive();
  b.raise_stray_irq(irq::kUart4);
  b.run_for(us(10));
  expect_stopped(RunState::default_handler);
}

TEST_P(Stops, ABusFaultStopsInHardFaultHandlerWithTheOutputsAtZero) {
  drive();
  b.raise_bus_fault();
  b.run_for(us(10));
  expect_stopped(RunState::hardfault_handler);
}

INSTANTIATE_TEST_SUITE_P(Cores, Load, AllCores(), CoreName);
INSTANTIATE_TEST_SUITE_P(Cores, Stops, AllCores(), CoreName);

} // namespace
} // namespace vboard
