// The converter keeps what it sampled per rank while nothing it depends on
// moves: on the chip's own pins every change of voltage, a restored pin
// state and a change of resolution or sequence must show in the next
// result.
#include "vboard/chip.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

constexpr std::uint32_t kRccApb2Enr = 0x44, kCr1 = 0x04, kCr2 = 0x08, kSqr1 = 0x2C, kSqr3 = 0x34,
                        kDr = 0x4C;
constexpr std::uint32_t kAdon = 1U << 0, kCont = 1U << 1, kSwstart = 1U << 30, kScan = 1U << 8;

class AdcSample : public ::testing::Test {
protected:
  Chip chip{RccOptions{}};

  void SetUp() override {
    chip.rcc.write(kRccApb2Enr, 1U << Adc::kRccApb2Bit, 4);
    chip.adc.write(kSqr3, 11U | (14U << 5), 4); // PC1, then PC4 when scanning
    chip.adc.write(kCr2, kAdon | kCont, 4);
    chip.adc.write(kCr2, kAdon | kCont | kSwstart, 4);
  }
  // The result in DR after a few more conversions.
  std::uint32_t result() {
    chip.sched.advance_to(chip.sched.now() + us(20));
    return chip.adc.peek(kDr);
  }
  void volts(Pin p, double v) { chip.gpio.set_analog(p, v); }
};

TEST_F(AdcSample, EveryChangeOfWhatAResultDependsOnShowsInTheNextOne) {
  volts(PC(1), 1.65);
  EXPECT_EQ(result(), 2048U);
  volts(PC(1), 3.3);
  EXPECT_EQ(result(), 4095U) << "a new voltage on the pin";
  volts(PC(4), 0.0);
  EXPECT_EQ(result(), 4095U) << "another pin moved, this one did not";

  const Gpio::State full = chip.gpio.save();
  volts(PC(1), 0.0);
  EXPECT_EQ(result(), 0U);
  chip.gpio.restore(full);
  EXPECT_EQ(result(), 4095U) << "the pins restored from a snapshot";

  chip.adc.write(kCr1, 2U << 24, 4); // RES: 8 bits
  EXPECT_EQ(result(), 255U) << "a new resolution";

  // Two ranks: PC1 then PC4; DR holds the last one converted.
  chip.adc.write(kCr1, (2U << 24) | kScan, 4);
  chip.adc.write(kSqr1, 1U << 20, 4);
  chip.adc.write(kSqr3, 14U | (14U << 5), 4); // PC4 in both ranks
  EXPECT_EQ(result(), 0U) << "a new sequence";
  volts(PC(4), 3.3);
  EXPECT_EQ(result(), 255U);
  const Adc::State eight_bits = chip.adc.save();
  chip.adc.write(kCr1, kScan, 4); // RES: 12 bits
  EXPECT_EQ(result(), 4095U);
  chip.adc.restore(eight_bits);
  EXPECT_EQ(result(), 255U) << "the converter restored to 8 bits";
}

} // namespace
} // namespace vboard
