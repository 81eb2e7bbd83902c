/*
 * Checks the DAC model by writing its registers and advancing simulated time on a fake board, then
 * comparing output codes, voltages and the drive state of pins PA4 and PA5. A write to a holding
 * register reaches the output register only after time has run, so tests call board.run between a
 * write and its check. Enable bits act at once and gate the voltage, not the code. Each test gets
 * a fresh board and DAC, so registers start from zero.
 */
#include "vboard/models/dac.h"

#include "fake_soc.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

constexpr std::uint32_t CR = 0x00, SWTRIGR = 0x04, DHR12R1 = 0x08, DHR12L1 = 0x0C, DHR8R1 = 0x10,
                        DHR12R2 = 0x14, DHR12L2 = 0x18, DHR8R2 = 0x1C, DHR12RD = 0x20,
                        DHR12LD = 0x24, DHR8RD = 0x28, DOR1 = 0x2C, DOR2 = 0x30;
constexpr std::uint32_t EN1 = 1U << 0, TEN1 = 1U << 2, TSEL1_SW = 7U << 3, EN2 = 1U << 16;

// Time counts ticks of 336 MHz, so one 42 MHz cycle is 336 / 42 = 8 ticks.
constexpr Time kApb1Cycle = 8; // 42 MHz

class DacTest : public ::testing::Test {
protected:
  test::FakeSoc board;
  Dac dac{board.soc()};
};

TEST_F(DacTest, OutputRegisterFollowsOneApb1CycleAfterTheWrite) {
  dac.write(CR, EN1 | EN2, 4);
  dac.write(DHR12R1, 1234, 4);
  dac.write(DHR12R2, 4000, 4);
  EXPECT_EQ(dac.dor(1), 0);
  board.run(kApb1Cycle - 1);
  EXPECT_EQ(dac.read(DOR1, 4), 0U);
  board.run(1);
  EXPECT_EQ(dac.read(DOR1, 4), 1234U);
  EXPECT_EQ(dac.read(DOR2, 4), 4000U);
  EXPECT_EQ(dac.dor(2), 4000);

  // On the internal oscillator APB1 runs at 16 MHz.
  board.clocks.set_all(16'000'000);
  dac.write(DHR12R1, 7, 4);
  // At 16 MHz a cycle lasts 336 / 16 = 21 ticks, so after 20 the old code must still be there.
  board.run(20);
  EXPECT_EQ(dac.dor(1), 1234);
  board.run(1);
  EXPECT_EQ(dac.dor(1), 7);
}

TEST_F(DacTest, HoldingRegistersInEveryAlignment) {
  struct Case {
    std::uint32_t reg, value;
    // 0xFFFF can serve as the marker because a real code has 12 bits and never exceeds 0xFFF.
    std::uint16_t ch1, ch2; // DOR after the transfer; 0xFFFF: unchanged
  } cases[] = {
      {DHR12R1, 0xFFFFF123, 0x123, 0xFFFF}, {DHR12L1, 0x0000ABC5, 0xABC, 0xFFFF},
      {DHR8R1, 0x000001A5, 0xA50, 0xFFFF},  {DHR12R2, 0x00000FFF, 0xFFFF, 0xFFF},
      {DHR12L2, 0x00001230, 0xFFFF, 0x123}, {DHR8R2, 0x0000007F, 0xFFFF, 0x7F0},
      {DHR12RD, 0x0456F789, 0x789, 0x456},  {DHR12LD, 0x4560789F, 0x789, 0x456},
      {DHR8RD, 0x0000AB12, 0x120, 0xAB0},
  };
  dac.write(CR, EN1 | EN2, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "reg 0x" << c.reg << " value 0x" << c.value);
    dac.write(DHR12RD, 0x05550555, 4); // a known value in both channels
    // Lets the preset reach both outputs first, so that a channel the case leaves alone must still
    // show 0x555.
    board.run(kApb1Cycle);
    dac.write(c.reg, c.value, 4);
    board.run(kApb1Cycle);
    EXPECT_EQ(dac.dor(1), c.ch1 == 0xFFFF ? 0x555 : c.ch1);
    EXPECT_EQ(dac.dor(2), c.ch2 == 0xFFFF ? 0x555 : c.ch2);
    // Every view of the holding registers shows the same data.
    EXPECT_EQ(dac.read(DHR12RD, 4), dac.dor(1) | std::uint32_t{dac.dor(2)} << 16);
    EXPECT_EQ(dac.read(DHR12L1, 4), std::uint32_t{dac.dor(1)} << 4);
    EXPECT_EQ(dac.read(DHR8R2, 4), std::uint32_t{dac.dor(2)} >> 4);
  }
}

TEST_F(DacTest, OutputVoltageOnlyWhileEnabled) {
  // Written with both channels off: the codes still move to the output registers, which is why
  // enabling below gives a voltage without running time again.
  dac.write(DHR12RD, 4095U << 16 | 2048U, 4);
  board.run(kApb1Cycle);
  EXPECT_EQ(dac.volts(1), 0.0);
  EXPECT_EQ(board.pins.driven(PA(4)), Level::floating);

  dac.write(CR, EN1, 4);
  EXPECT_TRUE(dac.enabled(1));
  EXPECT_FALSE(dac.enabled(2));
  EXPECT_DOUBLE_EQ(dac.volts(1), 2048 * kVref / 4095);
  EXPECT_EQ(dac.volts(2), 0.0);
  EXPECT_EQ(board.pins.driven(PA(4)), Level::analog);
  EXPECT_EQ(board.pins.driven(PA(5)), Level::floating);

  dac.write(CR, EN1 | EN2, 4);
  EXPECT_DOUBLE_EQ(dac.volts(2), kVref);
  EXPECT_EQ(board.pins.driven(PA(5)), Level::analog);

  dac.write(CR, EN2, 4);
  EXPECT_EQ(dac.volts(1), 0.0);
  EXPECT_EQ(board.pins.driven(PA(4)), Level::floating);
  EXPECT_EQ(dac.dor(1), 2048); // the code stays, only the output is off
}

TEST_F(DacTest, TriggeredChannelWaitsForTheSoftwareTrigger) {
  dac.write(CR, EN1 | TEN1 | TSEL1_SW, 4);
  dac.write(DHR12R1, 3000, 4);
  board.run(10 * kApb1Cycle);
  EXPECT_EQ(dac.dor(1), 0);
  dac.write(SWTRIGR, 1, 4);
  // The trigger bit reads back as set until the transfer it started is done, one APB1 cycle later.
  EXPECT_EQ(dac.read(SWTRIGR, 4), 1U);
  board.run(kApb1Cycle);
  EXPECT_EQ(dac.dor(1), 3000);
  EXPECT_EQ(dac.read(SWTRIGR, 4), 0U);

  // A trigger selection other than software never fires here.
  dac.write(CR, EN1 | TEN1, 4);
  // The 5 stays in the holding register, and the output keeps 3000 from the earlier trigger.
  dac.write(DHR12R1, 5, 4);
  dac.write(SWTRIGR, 1, 4);
  board.run(10 * kApb1Cycle);
  EXPECT_EQ(dac.dor(1), 3000);
}

TEST_F(DacTest, OutputRegistersAreReadOnly) {
  dac.write(DOR1, 0x321, 4);
  dac.write(DOR2, 0x321, 4);
  board.run(kApb1Cycle);
  EXPECT_EQ(dac.dor(1), 0);
  EXPECT_EQ(dac.dor(2), 0);
}

TEST_F(DacTest, IgnoresWritesWithoutItsClock) {
  board.clocks.apb1 &= ~(1U << Dac::kRccApb1Bit);
  dac.write(CR, EN1, 4);
  dac.write(DHR12R1, 100, 4);
  board.run(kApb1Cycle);
  EXPECT_FALSE(dac.enabled(1));
  EXPECT_EQ(dac.dor(1), 0);
  board.clocks.apb1 = ~0U;
  dac.write(CR, EN1, 4);
  // EN1 was set while the clock ran, so the zero read below comes from the stopped clock and not
  // from an empty register.
  board.clocks.apb1 = 0;
  EXPECT_EQ(dac.read(CR, 4), 0U);
}

} // namespace
} // namespace vboard
