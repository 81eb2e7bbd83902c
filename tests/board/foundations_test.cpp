// Start-up, clock tree, tick, priorities and pin map of the firmware on the
// native board.
#include "board/board_helpers.h"
#include "vboard/board.h"
#include "vboard/chip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vboard {
namespace {

// Absolute register addresses, read with peek so that the checks see what the hardware model holds
// rather than what the firmware's own variables claim.
constexpr std::uint32_t kRccCfgr = 0x40023808, kRccPllcfgr = 0x40023804, kFlashAcr = 0x40023C00;
constexpr std::uint32_t kSysTickLoad = 0xE000E014;

// Looks at the clock twice: at the first moment the tick has a reload value, while the core still
// runs at 16 MHz, and again 20 ms later, when the switch to the PLL must be complete.
TEST(Foundations, ClockTreeAfterStart) {
  Board b;
  // The tick runs from HAL_Init at 16 MHz: reload 15999.
  ASSERT_TRUE(run_until_true(b, ms(5), us(1), [&] { return b.peek(kSysTickLoad) != 0; }));
  // The counter passes through reload + 1 values per period, so 15999 gives 16000 cycles, which is
  // 1 ms at 16 MHz. The same sum gives 167999 at 168 MHz.
  EXPECT_EQ(b.peek(kSysTickLoad), 15999U);
  EXPECT_EQ(b.read_var("SystemCoreClock"), 16000000U);

  b.run_for(ms(20));
  EXPECT_EQ(b.read_var("SystemCoreClock"), 168000000U);
  EXPECT_EQ(b.peek(kSysTickLoad), 167999U);
  EXPECT_EQ(b.chip().rcc.hclk_hz(), 168000000U);
  // The buses divide the 168 MHz core clock by 4 and by 2. Timers on a divided bus run at twice
  // its clock, so those on APB2 are back at 2 * 84 = 168 MHz.
  EXPECT_EQ(b.chip().rcc.pclk1_hz(), 42000000U);
  EXPECT_EQ(b.chip().rcc.pclk2_hz(), 84000000U);
  EXPECT_EQ(b.chip().rcc.apb2_timer_hz(), 168000000U);
  EXPECT_EQ(b.peek(kRccPllcfgr), 0x04402A04U);
  EXPECT_EQ((b.peek(kRccCfgr) >> 2) & 3U, 2U) << "the switch status shows the PLL";
  // Latency 5 with prefetch, instruction and data caches on.
  EXPECT_EQ(b.peek(kFlashAcr), 0x705U);
  EXPECT_EQ(b.state(), RunState::running);
}

TEST(Foundations, TickIsOneMillisecondOnBothSidesOfTheSwitch) {
  Board b;
  const auto tick = [&] { return b.read_var("uwTick"); };
  // Before the switch: 16 MHz, reload 15999. The first tick comes 1 ms after
  // the counter is switched on.
  const auto on = run_until_true(b, ms(5), us(1), [&] { return (b.peek(0xE000E010) & 1U) != 0; });
  ASSERT_TRUE(on);
  const auto first = run_until_true(b, ms(5), us(1), [&] { return tick() != 0; });
  ASSERT_TRUE(first);
  // Both moments are seen only at 1 us polling steps, hence the tolerance of 2 us.
  EXPECT_NEAR(to_us(*first - *on), 1000.0, 2.0);

  // After the switch: 168 MHz, reload 167999, still one tick per ms.
  b.run_for(ms(30));
  std::uint32_t seen = tick();
  // This first wait only lines up with a tick edge. Without it the measured span would start
  // somewhere inside a period and come out short.
  const auto t1 = run_until_true(b, ms(40), us(1), [&] { return tick() != seen; });
  ASSERT_TRUE(t1);
  seen = tick();
  const auto t2 = run_until_true(b, ms(40), us(1), [&] { return tick() != seen; });
  ASSERT_TRUE(t2);
  EXPECT_NEAR(to_us(*t2 - *t1), 1000.0, 2.0);
  const std::uint32_t n0 = tick();
  b.run_for(ms(250));
  // Counting starts just after the edge found at t2, so 250 ms holds exactly 250 further ticks.
  // Starting at an arbitrary phase would leave the last tick close to the limit.
  EXPECT_EQ(tick() - n0, 250U);
}

TEST(Foundations, PriorityBytes) {
  Board b;
  b.run_for(ms(30));
  const auto ip = [&](int irq) {
    return (b.peek(0xE000E400 + (static_cast<std::uint32_t>(irq) & ~3U)) >> (8 * (irq % 4))) &
           0xFFU;
  };
  EXPECT_EQ(b.peek(0xE000ED20) >> 24, 0x00U) << "SysTick";
  EXPECT_EQ(ip(irq::kAdc), 0x00U);
  EXPECT_EQ(ip(irq::kTim1Cc), 0x00U);
  // Priority sits in the upper four bits, so 0x10 is level 1. The tick, ADC and TIM1 lines at
  // level 0 can therefore pre-empt the USART2 handler.
  EXPECT_EQ(ip(irq::kUsart2), 0x10U);
  EXPECT_EQ((b.peek(0xE000ED0C) >> 8) & 7U, 3U) << "grouping: four pre-emption bits";
  const std::uint32_t iser0 = b.peek(0xE000E100), iser1 = b.peek(0xE000E104);
  // Whole registers are compared, so enabling one more line in the firmware fails here until the
  // expected mask is extended.
  EXPECT_EQ(iser0, (1U << irq::kAdc) | (1U << irq::kTim1Cc));
  EXPECT_EQ(iser1, 1U << (irq::kUsart2 - 32)) << "no other line enabled";
}

// The pin map after start-up: mode, pull, speed, alternate function, level.
struct PinRow {
  const char *pin;
  PinMode mode;
  Pull pull;
  std::uint8_t speed; // 0 low, 3 very high; ignored for inputs and analog
  // Compared only for rows in alternate mode.
  std::uint8_t af;
  // Compared only for output rows, with PD11 and PB13 left out.
  Level level; // before the first control pass
};

TEST(Foundations, PinMapAfterConfiguration) {
  using enum PinMode;
  const Level L = Level::low, H = Level::high, F = Level::floating, A = Level::analog;
  const PinRow rows[] = {
      {"PA0", alternate, Pull::up, 3, 8, H},    {"PA1", alternate, Pull::up, 3, 8, H},
      {"PA2", alternate, Pull::none, 3, 7, H},  {"PA3", alternate, Pull::none, 3, 7, F},
      {"PA4", analog, Pull::none, 0, 0, A},     {"PA5", analog, Pull::none, 0, 0, A},
      {"PA7", output, Pull::none, 0, 0, L},     {"PA15", output, Pull::none, 0, 0, L},
      {"PB0", analog, Pull::none, 0, 0, A},     {"PB1", analog, Pull::none, 0, 0, A},
      {"PB5", output, Pull::none, 0, 0, L},     {"PB7", output, Pull::none, 0, 0, L},
      {"PB8", input, Pull::none, 0, 0, F},      {"PB11", input, Pull::none, 0, 0, F},
      {"PB12", output, Pull::none, 0, 0, L},    {"PB13", output, Pull::none, 0, 0, L},
      {"PB14", output, Pull::none, 0, 0, L},    {"PB15", output, Pull::none, 0, 0, L},
      {"PC1", analog, Pull::none, 0, 0, A},     {"PC2", analog, Pull::none, 0, 0, A},
      {"PC4", analog, Pull::none, 0, 0, A},     {"PC5", analog, Pull::none, 0, 0, A},
      {"PC9", output, Pull::none, 0, 0, L},     {"PC11", output, Pull::none, 0, 0, L},
      {"PC12", alternate, Pull::none, 3, 7, L}, {"PC13", output, Pull::none, 0, 0, L},
      {"PD0", output, Pull::none, 0, 0, L},     {"PD2", output, Pull::none, 0, 0, L},
      {"PD6", output, Pull::none, 0, 0, L},     {"PD8", alternate, Pull::none, 3, 7, H},
      {"PD9", alternate, Pull::none, 3, 7, F},  {"PD10", output, Pull::none, 0, 0, L},
      {"PD11", output, Pull::none, 0, 0, L},    {"PE2", input, Pull::none, 0, 0, F},
      {"PE4", input, Pull::none, 0, 0, F},      {"PE5", output, Pull::none, 0, 0, L},
      {"PE6", input, Pull::none, 0, 0, F},      {"PE7", output, Pull::none, 0, 0, L},
      {"PE8", input, Pull::none, 0, 0, F},      {"PE9", alternate, Pull::none, 0, 1, F},
      {"PE10", input, Pull::none, 0, 0, F},     {"PE11", alternate, Pull::none, 0, 1, F},
      {"PE12", output, Pull::none, 0, 0, L},    {"PE13", alternate, Pull::none, 0, 1, F},
      {"PE14", alternate, Pull::none, 0, 1, F}, {"PE15", input, Pull::none, 0, 0, F},
  };

  Board b;
  // Stop right after the start sequence, before the first control pass has
  // driven PD11 high: no plain output may ever have gone high until then.
  bool any_high_early = false;
  // The condition doubles as a probe that runs at every 2 us step. PD11 is tested before the
  // table, so outputs raised by the control pass are not reported once PD11 is up.
  run_until_true(b, ms(40), us(2), [&] {
    if (b.pin_high(PD(11))) return true;
    for (const auto &r : rows) {
      const Pin p = *Pin::parse(r.pin);
      // The current mode is checked as well as the table's, because a pin may start in another
      // role: PA15 leaves reset in alternate mode and counts only once it has become an output.
      if (r.mode == output && b.chip().gpio.mode(p) == PinMode::output && b.pin_high(p)) {
        ADD_FAILURE() << r.pin << " high at " << to_us(b.now()) << " us";
        any_high_early = true;
      }
    }
    return false;
  });
  EXPECT_FALSE(any_high_early);

  Gpio &g = b.chip().gpio;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.pin);
    const Pin p = *Pin::parse(r.pin);
    EXPECT_EQ(g.mode(p), r.mode);
    EXPECT_EQ(g.pull(p), r.pull);
    if (r.mode == output || r.mode == alternate) {
      EXPECT_EQ(g.speed(p), r.speed);
    }
    if (r.mode == alternate) {
      EXPECT_EQ(g.alternate(p), r.af);
    }
    // The run stops when the control pass raises PD11, and that pass raises PB13 too, so neither
    // has a settled start-up level to compare.
    if (r.mode == output && std::string(r.pin) != "PD11" && std::string(r.pin) != "PB13") {
      EXPECT_EQ(g.level(p), r.level);
    }
  }
  // The debug port keeps its pins and port H its clock.
  EXPECT_EQ(g.mode(PA(13)), PinMode::alternate);
  EXPECT_EQ(g.mode(PA(14)), PinMode::alternate);
  EXPECT_TRUE(b.chip().rcc.ahb1_enabled(7));
}

TEST(Foundations, NoCrystalStopsInErrorHandlerWithPinsUntouched) {
  BoardOptions o;
  o.crystal = Crystal::absent;
  Board b(o);
  // HAL_Init starts the tick first; the crystal then gets 100 ms.
  b.run_for(ms(99));
  // Together with the check 5 ms later this brackets the timeout: still waiting at 99 ms, given up
  // by 104 ms.
  EXPECT_EQ(b.state(), RunState::running);
  b.run_for(ms(5));
  EXPECT_EQ(b.state(), RunState::error_handler);
  EXPECT_TRUE(b.chip().scs.primask()) << "interrupts masked for good";
  // The tick is counted in an interrupt, so with interrupts masked the value read now must be
  // unchanged 10 ms later.
  const std::uint32_t tick = b.read_var("uwTick");
  b.run_for(ms(10));
  EXPECT_EQ(b.read_var("uwTick"), tick) << "the tick stands still";
  EXPECT_EQ(b.read_var("SystemCoreClock"), 16000000U);
  // Every port still at its reset configuration.
  EXPECT_EQ(b.chip().gpio.port(0)->moder, 0xA8000000U);
  // Two bits per pin: 0x280 puts pins 3 and 4 in alternate mode, their debug role after reset.
  // Ports C to E, checked next, reset to all inputs.
  EXPECT_EQ(b.chip().gpio.port(1)->moder, 0x00000280U);
  for (int port = 2; port <= 4; ++port)
    EXPECT_EQ(b.chip().gpio.port(port)->moder, 0U);
  EXPECT_EQ(b.dac_code(1), 0U);
  EXPECT_EQ(b.dac_code(2), 0U);
}

// Only the PLL lock is withheld; the other options keep the defaults that reach 168 MHz in the
// clock tree test. The failure shows within 20 ms, well before the 100 ms allowed for a crystal.
TEST(Foundations, PllThatNeverLocksStopsInErrorHandler) {
  BoardOptions o;
  o.pll_locks = false;
  Board b(o);
  b.run_for(ms(20));
  EXPECT_EQ(b.state(), RunState::error_handler);
}

// The boards live one after the other in the same process. A uwTick surviving from the first would
// put the second count about 50 higher.
TEST(Foundations, EachBoardStartsFromPowerOn) {
  std::uint32_t ticks[2] = {};
  for (auto &t : ticks) {
    Board b;
    b.run_for(ms(50));
    t = b.read_var("uwTick");
  }
  EXPECT_EQ(ticks[0], ticks[1]);
}

} // namespace
} // namespace vboard
