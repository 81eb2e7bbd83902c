#include "vboard/models/adc.h"

#include "fake_soc.h"

#include <gtest/gtest.h>

#include <vector>

namespace vboard {
namespace {

constexpr std::uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, SQR1 = 0x2C,
                        SQR2 = 0x30, SQR3 = 0x34, DR = 0x4C;
constexpr std::uint32_t CCR = 0x04, CSR = 0x00;
constexpr std::uint32_t EOC = 1U << 1, STRT = 1U << 4, OVR = 1U << 5;
constexpr std::uint32_t EOCIE = 1U << 5, SCAN = 1U << 8, OVRIE = 1U << 26;
constexpr std::uint32_t ADON = 1U << 0, CONT = 1U << 1, EOCS = 1U << 10, ALIGN = 1U << 11,
                        SWSTART = 1U << 30;

// 56 + 12 cycles of the 21 MHz ADC clock (PCLK2 84 MHz / 4).
constexpr Time kConv = 68 * 16;

// The vehicle's scan: PC2, PC4, PB0, PC1, PB1, PC5 on channels 12, 14, 8,
// 11, 9, 15, each at its own voltage so that the ranks can be told apart.
constexpr unsigned kChannels[6] = {12, 14, 8, 11, 9, 15};
const Pin kPins[6] = {PC(2), PC(4), PB(0), PC(1), PB(1), PC(5)};
constexpr std::uint16_t kCodes[6] = {100, 2000, 300, 4095, 0, 1234};

class AdcTest : public ::testing::Test {
protected:
  test::FakeSoc board;
  Adc adc{board.soc()};

  void SetUp() override {
    for (int i = 0; i < 6; ++i)
      board.pins.set_volts(kPins[i], kCodes[i] * kVref / 4095.0);
  }

  // The configuration the firmware writes: 12-bit, right-aligned, scan of
  // six ranks, continuous, EOC after every conversion, 56-cycle sampling.
  void configure(std::uint32_t cr2_extra = CONT | EOCS, unsigned ranks = 6) {
    adc.common().write(CCR, 1U << 16, 4); // ADCPRE = PCLK2 / 4
    adc.write(CR1, SCAN | EOCIE | OVRIE, 4);
    std::uint32_t smpr1 = 0, smpr2 = 0, sqr[3] = {};
    for (unsigned i = 0; i < 6; ++i) {
      const unsigned ch = kChannels[i];
      if (ch < 10)
        smpr2 |= 3U << (3 * ch);
      else
        smpr1 |= 3U << (3 * (ch - 10));
      sqr[i / 6] |= ch << (5 * (i % 6));
    }
    adc.write(SMPR1, smpr1, 4);
    adc.write(SMPR2, smpr2, 4);
    adc.write(SQR3, sqr[0], 4);
    adc.write(SQR2, 0, 4);
    adc.write(SQR1, (ranks - 1) << 20, 4);
    adc.write(CR2, cr2_extra | ADON, 4);
  }
  void start() { adc.write(CR2, adc.read(CR2, 4) | SWSTART, 4); }
  bool eoc() { return adc.read(SR, 4) & EOC; }
};

TEST_F(AdcTest, FirstResultComesOneConversionTimeAfterTheStart) {
  configure();
  start();
  EXPECT_TRUE(adc.read(SR, 4) & STRT);
  EXPECT_EQ(adc.read(CR2, 4) & SWSTART, 0U); // cleared as the conversion starts
  board.run(kConv - 1);
  EXPECT_FALSE(eoc());
  EXPECT_FALSE(board.lines.level(irq::kAdc));
  board.run(1);
  EXPECT_TRUE(eoc());
  EXPECT_TRUE(board.lines.level(irq::kAdc));
  EXPECT_EQ(adc.read(DR, 4), kCodes[0]);
  // The read acknowledges the result and drops the line.
  EXPECT_FALSE(eoc());
  EXPECT_FALSE(board.lines.level(irq::kAdc));
  EXPECT_EQ(kConv, Time{1088}); // 3.238 us
}

TEST_F(AdcTest, ConversionTimeFollowsPrescalerSamplingAndResolution) {
  struct Case {
    unsigned adcpre, smp, res;
    Time expected;
  } cases[] = {
      {1, 3, 0, 68 * 16},  // the vehicle's setting
      {0, 0, 0, 15 * 8},   // fastest: PCLK2 / 2, 3 + 12 cycles
      {3, 7, 0, 492 * 32}, // slowest: PCLK2 / 8, 480 + 12 cycles
      {1, 3, 1, 66 * 16},  // 10-bit
      {1, 3, 2, 64 * 16},  // 8-bit
      {2, 1, 3, 21 * 24},  // 6-bit at PCLK2 / 6
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "adcpre " << c.adcpre << " smp " << c.smp << " res " << c.res);
    test::FakeSoc b;
    Adc a{b.soc()};
    a.common().write(CCR, c.adcpre << 16, 4);
    a.write(CR1, (c.res << 24) | EOCIE, 4);
    a.write(SMPR1, c.smp << 6, 4); // channel 12
    a.write(SQR3, 12, 4);
    a.write(CR2, EOCS | ADON, 4);
    a.write(CR2, EOCS | ADON | SWSTART, 4);
    b.run(c.expected - 1);
    EXPECT_FALSE(b.lines.level(irq::kAdc));
    b.run(1);
    EXPECT_TRUE(b.lines.level(irq::kAdc));
  }
}

TEST_F(AdcTest, ContinuousScanDeliversRanksInOrderAndWraps) {
  configure();
  start();
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 13; ++i) {
    board.run(kConv);
    ASSERT_TRUE(eoc()) << "conversion " << i;
    got.push_back(adc.read(DR, 4));
  }
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(got[i], kCodes[i % 6]) << "conversion " << i;
  EXPECT_EQ(adc.conversions(), 13U);
  EXPECT_FALSE(adc.overrun());
  // One rise of the line per result, each one conversion time apart.
  const auto rises = board.lines.rises(irq::kAdc);
  ASSERT_EQ(rises.size(), 13U);
  for (std::size_t i = 0; i < rises.size(); ++i)
    EXPECT_EQ(rises[i], (i + 1) * kConv);
}

TEST_F(AdcTest, SixteenRanksFromAllThreeSequenceRegisters) {
  // Ranks 1..16 convert channels 15 down to 0, each pin at its own level.
  std::uint32_t sqr[3] = {};
  for (unsigned rank = 0; rank < 16; ++rank)
    sqr[rank / 6] |= (15U - rank) << (5 * (rank % 6));
  for (unsigned ch = 0; ch < 16; ++ch) {
    const Pin p = ch < 8    ? PA(static_cast<std::uint8_t>(ch))
                  : ch < 10 ? PB(static_cast<std::uint8_t>(ch - 8))
                            : PC(static_cast<std::uint8_t>(ch - 10));
    board.pins.set_volts(p, (100.0 + 200.0 * ch) * kVref / 4095.0);
  }
  adc.write(CR1, SCAN, 4);
  adc.write(SQR3, sqr[0], 4);
  adc.write(SQR2, sqr[1], 4);
  adc.write(SQR1, sqr[2] | 15U << 20, 4);
  adc.write(CR2, EOCS | ADON, 4);
  start();
  const Time fastest = 15 * 8; // 3 + 12 cycles at PCLK2 / 2
  for (unsigned rank = 0; rank < 16; ++rank) {
    board.run(fastest);
    EXPECT_EQ(adc.read(DR, 4), 100U + 200U * (15U - rank)) << "rank " << rank + 1;
  }
  EXPECT_FALSE(adc.converting());
}

TEST_F(AdcTest, SingleScanStopsAfterTheLastRank) {
  configure(EOCS); // no CONT
  start();
  for (int i = 0; i < 6; ++i) {
    board.run(kConv);
    EXPECT_EQ(adc.read(DR, 4), kCodes[i]);
  }
  EXPECT_FALSE(adc.converting());
  board.run(10 * kConv);
  EXPECT_EQ(adc.conversions(), 6U);
}

TEST_F(AdcTest, EocAtEndOfSequenceOnlyWithoutEocs) {
  configure(CONT); // EOCS = 0
  start();
  board.run(5 * kConv);
  EXPECT_FALSE(eoc());
  EXPECT_EQ(adc.peek(DR), kCodes[4]); // DR follows every conversion
  board.run(kConv);
  EXPECT_TRUE(eoc());
  EXPECT_EQ(adc.peek(DR), kCodes[5]);
  // Nothing reads DR, yet without EOCS (or DMA) there is no overrun detection.
  board.run(12 * kConv);
  EXPECT_FALSE(adc.overrun());
  EXPECT_TRUE(adc.converting());
}

TEST_F(AdcTest, UnreadResultOverrunsAndStopsTheScan) {
  configure();
  start();
  board.run(kConv); // rank 1 ready, never read
  board.run(kConv); // rank 2 ends while EOC is still set
  EXPECT_TRUE(adc.overrun());
  EXPECT_EQ(adc.read(SR, 4) & OVR, OVR);
  EXPECT_FALSE(adc.converting());
  EXPECT_EQ(adc.overruns(), 1U);
  EXPECT_EQ(adc.conversions(), 1U);
  EXPECT_TRUE(board.lines.level(irq::kAdc));
  // The lost result did not replace the unread one.
  EXPECT_EQ(adc.read(DR, 4), kCodes[0]);
  // The scan stays stopped, ADON stays on.
  board.run(20 * kConv);
  EXPECT_EQ(adc.conversions(), 1U);
  EXPECT_TRUE(adc.read(CR2, 4) & ADON);
  EXPECT_TRUE(board.lines.level(irq::kAdc)); // OVR with OVRIE

  // Software clears OVR and starts again: the sequence restarts at rank 1.
  adc.write(SR, ~OVR, 4);
  EXPECT_FALSE(board.lines.level(irq::kAdc));
  start();
  board.run(kConv);
  EXPECT_EQ(adc.read(DR, 4), kCodes[0]);
  board.run(kConv);
  EXPECT_EQ(adc.read(DR, 4), kCodes[1]);
  EXPECT_EQ(adc.overruns(), 1U);
}

TEST_F(AdcTest, StartWhileConvertingIsIgnored) {
  configure();
  start();
  board.run(kConv / 2);
  start();
  board.run(kConv - kConv / 2);
  EXPECT_EQ(adc.read(DR, 4), kCodes[0]);
  board.run(kConv);
  EXPECT_EQ(adc.read(DR, 4), kCodes[1]);
}

TEST_F(AdcTest, StartNeedsAdonAndPowerDownAbortsTheScan) {
  configure();
  adc.write(CR2, CONT | EOCS, 4); // ADON off
  adc.write(CR2, CONT | EOCS | SWSTART, 4);
  board.run(3 * kConv);
  EXPECT_EQ(adc.conversions(), 0U);

  adc.write(CR2, CONT | EOCS | ADON, 4);
  start();
  board.run(kConv + kConv / 2);
  EXPECT_EQ(adc.conversions(), 1U);
  adc.write(CR2, CONT | EOCS, 4);
  board.run(10 * kConv);
  EXPECT_EQ(adc.conversions(), 1U);
  EXPECT_FALSE(adc.converting());
}

TEST_F(AdcTest, StatusFlagsAreClearedOnlyByWritingZero) {
  configure();
  start();
  board.run(kConv);
  adc.write(SR, 0xFFFFFFFF, 4);
  EXPECT_EQ(adc.read(SR, 4), EOC | STRT);
  adc.write(SR, ~STRT, 4);
  EXPECT_EQ(adc.read(SR, 4), EOC);
  EXPECT_TRUE(board.lines.level(irq::kAdc));
  adc.write(SR, 0, 1); // a byte write reaches the flags too
  EXPECT_EQ(adc.read(SR, 4), 0U);
  EXPECT_FALSE(board.lines.level(irq::kAdc));
}

TEST_F(AdcTest, LineNeedsTheMatchingEnable) {
  configure();
  adc.write(CR1, SCAN, 4); // no EOCIE, no OVRIE
  start();
  board.run(2 * kConv);
  EXPECT_TRUE(adc.overrun());
  EXPECT_FALSE(board.lines.level(irq::kAdc));
  adc.write(CR1, SCAN | OVRIE, 4);
  EXPECT_TRUE(board.lines.level(irq::kAdc));
  adc.write(CR1, SCAN | EOCIE, 4);
  EXPECT_TRUE(board.lines.level(irq::kAdc)); // EOC still set
  adc.read(DR, 4);
  EXPECT_FALSE(board.lines.level(irq::kAdc));
}

TEST_F(AdcTest, CommonStatusMirrorsTheAdc) {
  configure();
  start();
  board.run(kConv);
  EXPECT_EQ(adc.common().read(CSR, 4), EOC | STRT);
  adc.common().write(CSR, 0, 4); // read-only
  EXPECT_EQ(adc.read(SR, 4), EOC | STRT);
}

TEST_F(AdcTest, WritesIgnoredAndReadsZeroWithoutItsClock) {
  board.clocks.apb2 &= ~(1U << Adc::kRccApb2Bit);
  configure();
  start();
  board.run(3 * kConv);
  EXPECT_EQ(adc.conversions(), 0U);
  EXPECT_EQ(adc.peek(CR2), 0U);
  board.clocks.apb2 = ~0U;
  adc.write(CR2, ADON, 4);
  board.clocks.apb2 = 0;
  EXPECT_EQ(adc.read(CR2, 4), 0U);
}

TEST_F(AdcTest, CodeFromPinVoltage) {
  struct Case {
    double volts;
    std::uint16_t code;
  } cases[] = {{0.0, 0},
               {-0.2, 0},
               {kVref, 4095},
               {3.6, 4095},
               {1.65, 2048},
               {kVref / 4095 * 0.49, 0},
               {kVref / 4095 * 0.51, 1}};
  configure(CONT | EOCS, 1);
  for (const Case &c : cases) {
    board.pins.set_volts(PC(2), c.volts);
    start();
    board.run(kConv);
    EXPECT_EQ(adc.read(DR, 4), c.code) << c.volts << " V";
    adc.write(CR2, EOCS | ADON, 4); // stop the continuous run
    adc.write(CR2, CONT | EOCS | ADON, 4);
  }
}

TEST_F(AdcTest, EveryCodeSurvivesTheVoltageRoundTrip) {
  configure(EOCS, 1);
  for (unsigned code = 0; code < 4096; ++code) {
    board.pins.set_volts(PC(2), code * kVref / 4095.0);
    start();
    board.run(kConv);
    ASSERT_EQ(adc.read(DR, 4), code);
  }
}

TEST_F(AdcTest, ResolutionAndAlignmentShapeTheResult) {
  struct Case {
    unsigned res;
    bool left;
    std::uint32_t dr;
  } cases[] = {
      {0, false, 4095}, {0, true, 0xFFF0}, {1, false, 1023}, {1, true, 0xFFC0},
      {2, false, 255},  {2, true, 0xFF00}, {3, false, 63},   {3, true, 0xFC},
  };
  board.pins.set_volts(PC(2), kVref);
  for (const Case &c : cases) {
    configure((c.left ? ALIGN : 0) | EOCS, 1);
    adc.write(CR1, (c.res << 24) | EOCIE, 4);
    start();
    board.run(kConv);
    EXPECT_EQ(adc.read(DR, 4), c.dr) << "res " << c.res << " left " << c.left;
  }
}

TEST_F(AdcTest, ClockChangeRetimesTheNextConversion) {
  board.clocks.set_all(16'000'000); // before the clock switch
  configure();
  start();
  const Time slow = 68 * 4 * 21; // 68 cycles of 16 MHz / 4
  board.run(slow);
  EXPECT_TRUE(eoc());
  adc.read(DR, 4);
  board.clocks.pclk2 = 84'000'000;
  board.clocks.changed();
  // The conversion under way keeps its end; the one after runs at 21 MHz.
  board.run(slow);
  adc.read(DR, 4);
  board.run(kConv - 1);
  EXPECT_FALSE(eoc());
  board.run(1);
  EXPECT_TRUE(eoc());
}

} // namespace
} // namespace vboard
