// Faults injected into a running (or starting) board, each with the end it
// must come to: a stop in the right place with the drive outputs safe, or a
// recovery with nothing lost that must not be.
#include "vboard/board.h"
#include "vboard/chip.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {
namespace {

// Distinct levels on all six ranks of the scan, so a turned scan shows.
constexpr std::array<Pin, 6> kRankPins = {PC(2), PC(4), PB(0), PC(1), PB(1), PC(5)};
constexpr std::array<const char *, 6> kSamples = {"direksiyondeger1", "direksiyondeger2",
                                                  "direksiyondeger3", "gazdeger",
                                                  "okunandeger5",     "okunandeger6"};

void set_ranks(Board &b, const std::array<std::uint16_t, 6> &codes) {
  for (std::size_t i = 0; i < codes.size(); ++i)
    b.set_analog(kRankPins[i], codes[i]);
}

// Drives the vehicle to a steady throttle of 2800 on both outputs: the
// pedal pressed to 3000, then eased to 2800 (a falling sample hands its
// value to the throttle), steering in the centre band.
void drive_at_2800(Board &b) {
  set_ranks(b, {111, 2000, 333, 3000, 555, 666});
  b.run_for(ms(350));
  b.set_pedal(2800);
  b.run_for(ms(350));
  ASSERT_EQ(b.read_var("throotle"), 2800U);
  ASSERT_EQ(b.dac_code(1), 2800U);
  ASSERT_EQ(b.dac_code(2), 2800U);
}

void send(Board &b, const std::vector<std::uint8_t> &bytes, Time gap = 0) {
  b.serial_send(SerialPort::usart2, bytes, gap);
}

TEST(FaultInjection, ClockFailureStopsInErrorHandlerWithOutputsUndriven) {
  BoardOptions no_crystal, no_lock;
  no_crystal.crystal = Crystal::absent;
  no_lock.pll_locks = false;
  struct Case {
    const char *what;
    BoardOptions options;
  };
  const Case cases[] = {{"no crystal", no_crystal}, {"PLL never locks", no_lock}};
  for (const Case &c : cases) {
    Board b(c.options);
    b.set_pedal(3000);
    b.run_for(ms(400));
    EXPECT_EQ(b.state(), RunState::error_handler) << c.what;
    EXPECT_FALSE(b.chip().dac.enabled(1)) << c.what;
    EXPECT_FALSE(b.chip().dac.enabled(2)) << c.what;
    EXPECT_EQ(b.dac_volts(1), 0.0) << c.what;
    EXPECT_EQ(b.dac_volts(2), 0.0) << c.what;
    // Interrupts masked for good: the tick stands still.
    const std::uint32_t tick = b.read_var("uwTick");
    b.run_for(ms(50));
    EXPECT_EQ(b.read_var("uwTick"), tick) << c.what;
    EXPECT_EQ(b.state(), RunState::error_handler) << c.what;
  }
}

// The ADC interrupt held off past a conversion, once at each position of the
// six-rank scan: an overrun each time, the scan restarted at once, every
// sample back on its own rank by the next pass and the throttle still
// following the pedal.
TEST(FaultInjection, AdcOverrunRecoversWithRanksIntact) {
  Board b;
  drive_at_2800(b);
  auto &adc = b.chip().adc;
  const std::array<std::uint16_t, 6> codes = {111, 2000, 333, 2800, 555, 666};
  for (int position = 0; position < 6; ++position) {
    const std::uint64_t overruns = adc.overruns();
    // Hold off just as the collector waits for slot `position`.
    while (b.read_var("cnt") != static_cast<std::uint32_t>(position))
      b.run_for(us(1));
    b.hold_off_irq(irq::kAdc, us(10));
    b.run_for(us(20));
    EXPECT_EQ(adc.overruns(), overruns + 1) << "position " << position;
    EXPECT_TRUE(adc.converting()) << "position " << position;
    const std::uint64_t conversions = adc.conversions();
    b.run_for(ms(120)); // a whole pass
    EXPECT_GT(adc.conversions(), conversions + 30000) << "position " << position;
    for (std::size_t r = 0; r < codes.size(); ++r)
      EXPECT_EQ(b.read_var(kSamples[r]), codes[r]) << kSamples[r] << ", position " << position;
  }
  EXPECT_EQ(adc.overruns(), 6U);
  // Fresh samples still reach the throttle: ease off to 2500. The falling
  // sample keeps the larger value, the next pass (sample held) clamps down.
  b.set_pedal(2500);
  b.run_for(ms(350));
  EXPECT_EQ(b.read_var("throotle"), 2500U);
  EXPECT_EQ(b.dac_code(1), 2500U);
  EXPECT_EQ(b.state(), RunState::running);
}

// A burst that overruns the port, and a noisy line: the frame after the
// next pause is received whole.
TEST(FaultInjection, SerialOverrunAndNoiseEndAtTheNextPause) {
  const std::vector<std::uint8_t> good = {0x55, 0x04, 0x10, 0x69};
  struct Case {
    const char *what;
    void (*fault)(Board &);
  };
  const Case cases[] = {
      {"burst while the handler is held off",
       [](Board &b) {
         b.hold_off_irq(irq::kUsart2, ms(6));
         send(b, {0x01, 0x05, 0x02, 0x03, 0x0B, 0x07, 0x03, 0x0A, 0x11, 0x22, 0x33, 0x44});
       }},
      {"overrun in the middle of a frame",
       [](Board &b) {
         send(b, {0x20, 0x06});
         b.run_for(ms(2));
         b.hold_off_irq(irq::kUsart2, ms(3));
         send(b, {0x01, 0x02, 0x03, 0x2C});
       }},
      {"noise and framing errors",
       [](Board &b) {
         for (int i = 0; i < 6; ++i) {
           b.serial_inject_error(SerialPort::usart2, i % 2 == 0);
           send(b, {static_cast<std::uint8_t>(0x30 + i)});
           b.run_for(us(1500));
         }
       }},
      {"a read that times out",
       [](Board &b) {
         send(b, {0x40, 0x05});
         b.run_for(ms(3));
         b.raise_stray_irq(irq::kUsart2); // entered with no byte waiting
       }},
  };
  for (const Case &c : cases) {
    Board b;
    b.set_pedal(3000);
    b.run_for(ms(60));
    const std::uint64_t overruns = b.chip().usart2.overruns();
    c.fault(b);
    while (b.chip().usart2.rx_pending() != 0)
      b.run_for(ms(1));
    b.run_for(ms(25)); // the pause
    send(b, good);
    b.run_for(ms(8));
    for (std::size_t j = 0; j < good.size(); ++j)
      EXPECT_EQ(b.read_var("Paket", j), good[j]) << c.what << ", Paket[" << j << "]";
    EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U) << c.what;
    EXPECT_EQ(b.read_var("BufferIdx"), 0U) << c.what;
    if (std::string(c.what).find("overrun") != std::string::npos ||
        std::string(c.what).find("burst") != std::string::npos) {
      EXPECT_GT(b.chip().usart2.overruns(), overruns) << c.what << ": no overrun happened";
    }
    EXPECT_EQ(b.state(), RunState::running) << c.what;
  }
}

// An interrupt nobody has a handler for, enabled as a stray write would:
// the stop in Default_Handler, with the vehicle's drive dropped to 0.
TEST(FaultInjection, StrayInterruptStopsInDefaultHandlerWithOutputsAtZero) {
  // EXTI line 0, USART3, TIM1 update, UART4: no handler in the system.
  for (const int irq : {6, 39, 25, 52}) {
    Board b;
    drive_at_2800(b);
    b.raise_stray_irq(irq);
    b.run_for(ms(5));
    EXPECT_EQ(b.state(), RunState::default_handler) << "IRQ " << irq;
    EXPECT_EQ(b.dac_code(1), 0U) << "IRQ " << irq;
    EXPECT_EQ(b.dac_code(2), 0U) << "IRQ " << irq;
    b.set_pedal(3500); // nothing moves the outputs again
    b.run_for(ms(300));
    EXPECT_EQ(b.dac_code(1), 0U) << "IRQ " << irq;
    EXPECT_EQ(b.state(), RunState::default_handler) << "IRQ " << irq;
  }
}

// A bus fault escalates to HardFault (the configurable faults are off): the
// stop there, drive at 0, and nothing runs below it, the tick included.
TEST(FaultInjection, BusFaultStopsInHardFaultWithOutputsAtZero) {
  Board b;
  drive_at_2800(b);
  b.raise_bus_fault();
  b.run_for(ms(5));
  EXPECT_EQ(b.state(), RunState::hardfault_handler);
  EXPECT_EQ(b.dac_code(1), 0U);
  EXPECT_EQ(b.dac_code(2), 0U);
  const std::uint32_t tick = b.read_var("uwTick");
  b.set_pedal(3500);
  b.run_for(ms(300));
  EXPECT_EQ(b.read_var("uwTick"), tick);
  EXPECT_EQ(b.dac_code(1), 0U);
  EXPECT_EQ(b.state(), RunState::hardfault_handler);
}

// SysTick and PendSV injected as the exceptions they are: a stray SysTick
// is one more tick, a held-off SysTick counts none until the hold ends; a
// stray NMI stops in NMI_Handler with the drive dropped. A board without
// the fault, run alongside, says what the ticks would have been.
TEST(FaultInjection, SystemExceptionsAreInjectedAsTheExceptionsTheyAre) {
  Board plain;
  Board faulted;
  auto both = [&](Time t) {
    plain.run_for(t);
    faulted.run_for(t);
  };
  auto extra_ticks = [&] {
    return static_cast<long>(faulted.read_var("uwTick")) -
           static_cast<long>(plain.read_var("uwTick"));
  };
  both(ms(600));
  faulted.raise_stray_irq(Board::kSysTickIrq);
  both(ms(1));
  EXPECT_EQ(extra_ticks(), 1);

  faulted.hold_off_irq(Board::kSysTickIrq, ms(100));
  const std::uint32_t held_at = faulted.read_var("uwTick");
  both(ms(99));
  EXPECT_EQ(faulted.read_var("uwTick"), held_at);
  both(ms(2)); // the hold ends: the tick pending since is taken once
  EXPECT_EQ(extra_ticks(), 1 - 99);

  faulted.raise_stray_irq(Board::kPendSVIrq);
  faulted.hold_off_irq(Board::kPendSVIrq, ms(1));
  both(ms(5));
  EXPECT_EQ(faulted.state(), RunState::running);

  faulted.raise_stray_irq(Board::kNmiIrq);
  both(ms(1));
  EXPECT_EQ(faulted.state(), RunState::nmi_handler);
  EXPECT_EQ(faulted.dac_code(1), 0U);
  EXPECT_EQ(plain.state(), RunState::running);
}

// Numbers that name nothing that can be injected are refused before they
// index anything in the interrupt controller.
TEST(FaultInjection, NumbersOutsideWhatCanBeInjectedAreRefused) {
  Board b;
  for (const int irq : {-5 /* SVCall */, -13 /* HardFault */, -15, -16, -100, 82, 1000})
    EXPECT_THROW(b.raise_stray_irq(irq), std::out_of_range) << irq;
  for (const int irq : {Board::kNmiIrq, -5, -13, -16, -17, 82, 1000})
    EXPECT_THROW(b.hold_off_irq(irq, ms(1)), std::out_of_range) << irq;
  b.run_for(ms(20));
  EXPECT_EQ(b.state(), RunState::running);
}

} // namespace
} // namespace vboard
