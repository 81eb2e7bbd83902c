// Board snapshots: after a restore the same stimuli give the same board,
// bit for bit: every firmware variable, every pin, every peripheral
// register, time and what the serial ports sent.
#include "board/board_helpers.h"
#include "board/cores.h"
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {
namespace {

// The firmware's variables, by name: the same on both cores.
constexpr const char *kVariables[] = {"ADC_value_first",
                                      "ADC_value_last",
                                      "BufferIdx",
                                      "BufferIn",
                                      "Paket",
                                      "PaketGeldiFlag",
                                      "Rx_Byte",
                                      "Rx_CRC",
                                      "Rx_Limit",
                                      "SystemCoreClock",
                                      "TimeOutRxFlag",
                                      "TimeOutRxTime",
                                      "adcVal",
                                      "capture_value_TIM1_CH1",
                                      "capture_value_TIM1_CH2",
                                      "capture_value_TIM1_CH3",
                                      "capture_value_TIM1_CH4",
                                      "cnt",
                                      "convEnd",
                                      "direksiyondeger1",
                                      "direksiyondeger2",
                                      "direksiyondeger3",
                                      "gazdeger",
                                      "hadc1",
                                      "hdac",
                                      "htim1",
                                      "huart2",
                                      "huart4",
                                      "husart3",
                                      "idex",
                                      "okunandeger5",
                                      "okunandeger6",
                                      "throotle",
                                      "uwTick",
                                      "uwTickFreq",
                                      "uwTickPrio"};

// Peripheral blocks looked at word by word (debugger reads: no side effects).
constexpr std::uint32_t kBlocks[] = {0x40023800 /* RCC */,
                                     0x40023C00 /* FLASH */,
                                     0x40007000 /* PWR */,
                                     0x40020000 /* GPIOA */,
                                     0x40020400 /* GPIOB */,
                                     0x40020800 /* GPIOC */,
                                     0x40020C00 /* GPIOD */,
                                     0x40021000 /* GPIOE */,
                                     0x40021C00 /* GPIOH */,
                                     0x40012000 /* ADC */,
                                     0x40007400 /* DAC */,
                                     0x40010000 /* TIM1 */,
                                     0x40004400 /* USART2 */,
                                     0x40004800 /* USART3 */,
                                     0x40004C00 /* UART4 */,
                                     0xE000E000 /* SCS */,
                                     0xE000E400 /* NVIC priorities */,
                                     0xE000ED00 /* SCB */};

// Everything the outside can see of a board, in one comparable value.
struct Picture {
  Time now = 0;
  RunState state = RunState::running;
  std::vector<std::uint8_t> memory;
  std::vector<std::uint32_t> registers;
  std::vector<Level> pins;
  std::vector<std::uint8_t> sent;
  std::uint64_t conversions = 0, overruns = 0;
  bool operator==(const Picture &) const = default;
};

Picture picture(Board &b) {
  Picture p;
  p.now = b.now();
  p.state = b.state();
  for (const char *name : kVariables) {
    const auto sym = b.core().symbol(name);
    if (!sym) throw std::runtime_error(std::string("firmware lacks ") + name);
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(sym->size, 1); ++i)
      p.memory.push_back(static_cast<std::uint8_t>(b.core().read_memory(sym->address + i, 1)));
  }
  for (const std::uint32_t base : kBlocks)
    for (std::uint32_t off = 0; off < 0x100; off += 4)
      p.registers.push_back(b.peek(base + off));
  for (const int port : {0, 1, 2, 3, 4, 7})
    for (int n = 0; n < 16; ++n)
      p.pins.push_back(
          b.pin_level(Pin{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n)}));
  for (const auto *u : {&b.chip().usart2, &b.chip().usart3, &b.chip().uart4})
    for (const std::uint8_t v : u->transmitted())
      p.sent.push_back(v);
  p.conversions = b.chip().adc.conversions();
  p.overruns = b.chip().adc.overruns();
  return p;
}

// A checksummed frame: start byte, length, payload, sum of the bytes before.
std::vector<std::uint8_t> frame(const std::vector<std::uint8_t> &payload) {
  std::vector<std::uint8_t> f;
  f.push_back(0x55);
  f.push_back(static_cast<std::uint8_t>(payload.size() + 3));
  for (const std::uint8_t v : payload)
    f.push_back(v);
  unsigned sum = 0;
  for (const std::uint8_t v : f)
    sum += v;
  f.push_back(static_cast<std::uint8_t>(sum));
  return f;
}

// The first part of the traffic: things that are still in flight when the
// snapshot is taken (a frame half on the line, pulse trains, a new pedal).
void traffic_before(Board &b) {
  b.set_pedal(3200);
  b.set_steering(3900);
  b.serial_send(SerialPort::usart2, frame({0x10, 0x20, 0x30}));
  b.pulse(PE(9), us(100), us(700), 40);
  b.pulse(PE(13), us(40), us(300), 25);
  b.run_for(us(2600));
}

// 50 ms of mixed traffic after it: switches, the pedal across its
// threshold, steering both ways, frames good and bad, line errors, a
// held-off interrupt, more pulses.
void traffic_after(Board &b) {
  b.drive_input(PB(11), true);
  b.drive_input(PE(4), true);
  b.run_for(ms(3));
  b.serial_inject_error(SerialPort::usart2);
  b.serial_send(SerialPort::usart2, std::array<std::uint8_t, 3>{0x01, 0x02, 0x03}, us(50));
  b.set_steering(400);
  b.run_for(ms(7));
  b.drive_input(PE(2), true);
  b.drive_input(PB(8), true);
  b.set_pedal(40);
  b.pulse(PE(11), us(250), us(900), 10);
  b.run_for(ms(10));
  b.hold_off_irq(irq::kUsart2, us(300));
  b.serial_send(SerialPort::usart2, frame({0x42}));
  b.release_input(PB(11));
  b.set_pedal(2800);
  b.set_steering(2100);
  b.run_for(ms(15));
  b.serial_send(SerialPort::usart2, frame({1, 2, 3, 4, 5, 6, 7, 8}), us(20));
  b.drive_input(PE(6), true);
  b.run_for(ms(15));
}

class Snapshots : public ::testing::TestWithParam<CoreKind> {
protected:
  Board b{OptionsFor(GetParam())};

  void SetUp() override {
    if (b.core().save_state() == nullptr)
      GTEST_SKIP() << "this core cannot save its state yet (Core::save_state returns nullptr)";
    ASSERT_TRUE(run_to_first_pass(b));
    b.run_for(ms(2));
  }
};

TEST_P(Snapshots, TheSameTrafficFromOneSnapshotGivesTheSameBoardBitForBit) {
  traffic_before(b);
  const Snapshot s = b.snapshot();
  const Picture at_snapshot = picture(b);
  traffic_after(b);
  const Picture first = picture(b);

  b.restore(s);
  EXPECT_EQ(b.now(), s.time());
  EXPECT_TRUE(picture(b) == at_snapshot) << "the restore did not bring the board back";
  traffic_after(b);
  const Picture second = picture(b);

  // The traffic did change the board, so the comparison below means something.
  ASSERT_NE(first.memory, at_snapshot.memory);
  ASSERT_NE(first.pins, at_snapshot.pins);
  EXPECT_EQ(first.now, second.now);
  EXPECT_EQ(first.state, second.state);
  EXPECT_EQ(first.memory, second.memory) << "firmware variables differ";
  EXPECT_EQ(first.registers, second.registers) << "peripheral registers differ";
  EXPECT_EQ(first.pins, second.pins) << "pin levels differ";
  EXPECT_EQ(first.sent, second.sent) << "transmitted bytes differ";
  EXPECT_EQ(first.conversions, second.conversions);
  EXPECT_EQ(first.overruns, second.overruns);
}

TEST_P(Snapshots, ASnapshotIsAValueThatCanBeRestoredAgainAndAgain) {
  const Snapshot s = b.snapshot();
  const Snapshot copy = s; // NOLINT(performance-unnecessary-copy-initialization)
  const Picture start = picture(b);
  for (int round = 0; round < 3; ++round) {
    b.restore(round % 2 == 0 ? s : copy);
    ASSERT_TRUE(picture(b) == start) << "round " << round;
    b.set_pedal(static_cast<std::uint16_t>(1000 * round + 500));
    b.run_for(ms(5 + 10 * round)); // the fiber's stack is deeper or shallower each time
  }
  b.restore(s);
  traffic_after(b);
  const Picture after = picture(b);
  b.restore(copy);
  traffic_after(b);
  EXPECT_TRUE(picture(b) == after);
}

// A program that stops the firmware for good (a fault) is undone too.
TEST_P(Snapshots, ARestoreBringsBackAFirmwareThatHasSinceStopped) {
  const Snapshot s = b.snapshot();
  b.raise_bus_fault();
  b.run_for(ms(1));
  ASSERT_NE(b.state(), RunState::running);
  b.restore(s);
  EXPECT_EQ(b.state(), RunState::running);
  b.run_for(ms(5));
  EXPECT_EQ(b.state(), RunState::running);
  EXPECT_TRUE(b.pin_high(PD(11)));
}

TEST_P(Snapshots, ASnapshotGoesBackOnlyIntoItsOwnBoard) {
  EXPECT_THROW(b.restore(Snapshot{}), std::invalid_argument);
  Board other{OptionsFor(GetParam())};
  other.run_for(ms(1));
  EXPECT_THROW(b.restore(other.snapshot()), std::invalid_argument);
  EXPECT_EQ(b.state(), RunState::running);
}

INSTANTIATE_TEST_SUITE_P(Cores, Snapshots, AllCores(), CoreName);

} // namespace
} // namespace vboard
