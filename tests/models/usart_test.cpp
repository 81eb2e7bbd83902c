/*
 * Drives the USART model through its registers on a simulated board, checking baud arithmetic,
 * receive timing, error flags, idle detection, transmission, pin levels and the interrupt line. A
 * typical test configures the port, queues bytes, advances simulated time to a frame boundary and
 * then reads status and data. Order matters throughout: a status read followed by a data read is
 * what clears the error and idle flags, so a test that must look without disturbing them uses peek
 * instead of read. Tests that vary clocks or ports build their own board inside the loop, so no
 * state carries over between cases.
 */
#include "vboard/models/usart.h"

#include "fake_soc.h"

#include <gtest/gtest.h>

#include <array>

namespace vboard {
namespace {

constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14;
constexpr std::uint32_t RE = 1U << 2, TE = 1U << 3, IDLEIE = 1U << 4, RXNEIE = 1U << 5,
                        TCIE = 1U << 6, TXEIE = 1U << 7, M = 1U << 12, UE = 1U << 13,
                        OVER8 = 1U << 15;
constexpr std::uint32_t CLKEN = 1U << 11, CPOL = 1U << 10;
constexpr std::uint32_t EIE = 1U << 0, DMAR = 1U << 6;
constexpr std::uint32_t FE = Usart::kFe, NF = Usart::kNf, ORE = Usart::kOre, IDLE = Usart::kIdle,
                        RXNE = Usart::kRxne, TC = Usart::kTc, TXE = Usart::kTxe;

// One second is 35000 x 9600 = 336,000,000 time units, so a 42 MHz peripheral clock cycle lasts 8
// units.
constexpr Time kBit = kTimeHz / 9600; // 35000: 104.17 us
constexpr Time kFrame = 10 * kBit;    // start, 8 data, stop

class UsartTest : public ::testing::Test {
protected:
  test::FakeSoc board;
  Usart port{board.soc(), kUsart2Config};

  // 9600 baud 8N1 from PCLK1 = 42 MHz, receiver and transmitter on.
  void configure(std::uint32_t cr1_extra = 0) {
    port.write(BRR, 0x1117, 4);
    port.write(CR1, UE | TE | RE | cr1_extra, 4);
  }
  // The span points into the braced list's temporary array, which lives only until the calling
  // statement ends.
  void send(std::initializer_list<std::uint8_t> bytes, Time gap = 0) {
    port.send(std::span<const std::uint8_t>(bytes.begin(), bytes.size()), gap);
  }
  // Not a passive look: this read arms the clearing of the flags it shows, and the next DR read
  // completes it.
  std::uint32_t sr() { return port.read(SR, 4); }
  bool line() const { return board.lines.level(irq::kUsart2); }
};

// With oversampling by 16 the whole register value is the number of clock cycles per bit: 0x016D
// is 365 cycles, times 8 units is 2920. At 16 MHz a cycle is 21 units, so 0x0683 gives 1667 x 21 =
// 35007. With OVER8 the low three bits count eighths. A zero divisor must yield 0 rather than
// divide.
TEST_F(UsartTest, BaudRateRegisterGivesTheBitTime) {
  struct Case {
    std::uint32_t brr;
    bool over8;
    std::uint32_t pclk1;
    Time bit;
  } cases[] = {
      {0x1117, false, 42'000'000, kBit}, // 9600 exactly: 16 x 273.4375
      {0x2227, true, 42'000'000, kBit},  // 9600 exactly: 8 x 546.875
      {0x016D, false, 42'000'000, 2920}, // 115200 within 0.16 %
      {0x0683, false, 16'000'000, 35007}, {0x0000, false, 42'000'000, 0}, // no rate
  };
  for (const Case &c : cases) {
    test::FakeSoc b;
    b.clocks.pclk1 = c.pclk1;
    Usart u{b.soc(), kUsart3Config};
    u.write(BRR, c.brr, 4);
    u.write(CR1, UE | (c.over8 ? OVER8 : 0), 4);
    EXPECT_EQ(u.bit_time(), c.bit) << std::hex << "BRR 0x" << c.brr;
  }
}

// One start bit, 8 data bits or 9 with M, then the stop bits from CR2: field values 0, 1, 2 and 3
// mean 1, 0.5, 2 and 1.5. Half a stop bit gives 1 + 8 + 0.5 = 9.5 bits, written 19 / 2 to stay in
// integers.
TEST_F(UsartTest, FrameLengthFollowsWordLengthAndStopBits) {
  struct Case {
    std::uint32_t cr1, cr2;
    Time frame;
  } cases[] = {
      {0, 0, 10 * kBit},
      {M, 0, 11 * kBit},
      {0, 2U << 12, 11 * kBit},
      {0, 1U << 12, 19 * kBit / 2},
      {0, 3U << 12, 21 * kBit / 2},
      {M, 2U << 12, 12 * kBit},
  };
  for (const Case &c : cases) {
    port.write(BRR, 0x1117, 4);
    port.write(CR1, UE | RE | c.cr1, 4);
    port.write(CR2, c.cr2, 4);
    EXPECT_EQ(port.frame_time(), c.frame) << "CR1 " << c.cr1 << " CR2 " << c.cr2;
  }
}

TEST_F(UsartTest, ByteIsReadyOneFrameAfterItsStartBit) {
  configure(RXNEIE);
  board.run(1000);
  const Time start = board.sched.now();
  send({0xA5});
  board.run_until(start + kFrame - 1);
  EXPECT_EQ(sr() & RXNE, 0U);
  EXPECT_FALSE(line());
  board.run_until(start + kFrame);
  EXPECT_EQ(sr() & RXNE, RXNE);
  EXPECT_TRUE(line());
  EXPECT_EQ(port.read(DR, 4), 0xA5U);
  EXPECT_EQ(sr() & RXNE, 0U);
  EXPECT_FALSE(line());
}

TEST_F(UsartTest, BurstWithGapArrivesByteByByte) {
  configure(RXNEIE);
  const Time gap = us(300);
  send({1, 2, 3}, gap);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The gap lies between bytes, not before the first: byte 1 completes after two frames and one
    // gap.
    const Time done = (i + 1) * kFrame + i * gap;
    board.run_until(done - 1);
    EXPECT_FALSE(line()) << "byte " << i;
    board.run_until(done);
    ASSERT_TRUE(line()) << "byte " << i;
    sr();
    EXPECT_EQ(port.read(DR, 4), i + 1);
  }
  EXPECT_EQ(port.overruns(), 0U);
  EXPECT_EQ(port.rx_pending(), 0U);
  // A second burst queued behind a running one waits for the line.
  const Time t = board.sched.now();
  send({7, 8});
  send({9});
  board.run_until(t + 3 * kFrame - 1);
  // The byte still on the wire counts as pending until its last unit of time has passed.
  EXPECT_EQ(port.rx_pending(), 1U);
  board.run(1);
  EXPECT_EQ(port.rx_pending(), 0U);
  EXPECT_EQ(port.read(DR, 4), 7U); // nothing read meanwhile: 8 and 9 overran
  EXPECT_EQ(port.overruns(), 2U);
}

TEST_F(UsartTest, UnreadByteMakesTheNextOneOverrun) {
  configure(RXNEIE);
  send({0x11, 0x22, 0x33});
  board.run(2 * kFrame);
  // Peeked, because an SR read here would let the DR read below clear the overrun too.
  EXPECT_EQ(port.peek(SR) & (RXNE | ORE), RXNE | ORE);
  EXPECT_EQ(port.overruns(), 1U);
  // A DR read alone takes the older byte but leaves the overrun standing,
  // and with it the interrupt request.
  EXPECT_EQ(port.read(DR, 4), 0x11U);
  EXPECT_EQ(port.peek(SR) & (RXNE | ORE), ORE);
  EXPECT_TRUE(line());
  // SR then DR clears it.
  board.run(kFrame);
  // 0x33 found the data register empty and was stored, though ORE still stands from the loss of
  // 0x22.
  EXPECT_EQ(sr() & (RXNE | ORE), RXNE | ORE);
  EXPECT_EQ(port.read(DR, 4), 0x33U);
  EXPECT_EQ(port.peek(SR) & (RXNE | ORE), 0U);
  EXPECT_FALSE(line());
}

TEST_F(UsartTest, SequenceClearsOnlyWhatStatusShowed) {
  configure();
  send({0x11, 0x22});
  board.run(kFrame);
  sr(); // shows RXNE, no overrun yet
  board.run(kFrame);
  // Completes a sequence whose status read saw RXNE alone, so the later ORE must survive it.
  port.read(DR, 4);
  EXPECT_EQ(port.peek(SR) & ORE, ORE); // arrived after the status read

  port.write(SR, 0, 4); // ORE cannot be cleared by writing
  EXPECT_EQ(port.peek(SR) & ORE, ORE);
}

TEST_F(UsartTest, DamagedBytesCarryTheirErrorFlags) {
  configure();
  struct Case {
    bool noise;
    std::uint32_t flag;
  } cases[] = {{false, FE}, {true, NF}};
  for (const Case &c : cases) {
    port.inject_error(c.noise);
    send({0x42, 0x43}, us(500));
    board.run(kFrame);
    EXPECT_EQ(sr() & (RXNE | FE | NF), RXNE | c.flag);
    EXPECT_EQ(port.read(DR, 4), 0x42U);
    EXPECT_EQ(port.peek(SR) & (FE | NF), 0U);
    // The second byte starts only after the gap, so its end is one frame plus 500 us away.
    board.run(kFrame + us(500));
    EXPECT_EQ(sr() & (RXNE | FE | NF), RXNE); // only one byte was damaged
    port.read(DR, 4);
    board.run(5 * kFrame);
  }
  // Errors raise the line only through EIE with DMAR.
  port.write(CR3, EIE | DMAR, 4);
  port.inject_error();
  send({0});
  board.run(kFrame);
  // RXNEIE is off here, so the received byte itself cannot have raised the line.
  EXPECT_TRUE(line());
}

// The first byte is half received at the injection and must end clean; the second takes the
// framing error.
TEST_F(UsartTest, ErrorInjectedDuringABurstHitsTheNextByteNotYetStarted) {
  configure();
  send({1, 2, 3});
  board.run(kFrame / 2);
  port.inject_error();
  board.run(kFrame / 2);
  EXPECT_EQ(sr() & FE, 0U);
  port.read(DR, 4);
  board.run(kFrame);
  EXPECT_EQ(sr() & FE, FE);
  EXPECT_EQ(port.read(DR, 4), 2U);
}

TEST_F(UsartTest, ReceiverThatIsOffHearsNothing) {
  struct Case {
    std::uint32_t cr1;
    bool clock;
  } cases[] = {{UE | TE, true}, {RE | TE, true}, {UE | TE | RE, false}};
  for (const Case &c : cases) {
    test::FakeSoc b;
    Usart u{b.soc(), kUart4Config};
    u.write(BRR, 0x1117, 4);
    u.write(CR1, c.cr1 | RXNEIE, 4);
    // Gated only after the setup writes, so this case has a fully enabled receiver that lacks
    // nothing but its clock.
    if (!c.clock) b.clocks.apb1 &= ~(1U << kUart4Config.rcc_apb1_bit);
    const std::array<std::uint8_t, 2> bytes{0x55, 0x66};
    u.send(bytes);
    b.run(3 * kFrame);
    // Clock back on before the status read, so the check looks at what the port really holds.
    b.clocks.apb1 = ~0U;
    EXPECT_EQ(u.read(SR, 4) & (RXNE | ORE), 0U) << "CR1 " << c.cr1 << " clock " << c.clock;
    EXPECT_TRUE(b.lines.history.empty());
  }
}

TEST_F(UsartTest, IdleLineAfterTheLastByte) {
  configure(IDLEIE);
  send({1, 2});
  board.run(2 * kFrame);
  EXPECT_EQ(sr() & IDLE, 0U); // back to back: never idle in between
  port.read(DR, 4);
  // Idle needs a full frame of silence after the last byte, so it is due three frames after the
  // start, not at the end of byte two.
  board.run(kFrame - 1);
  EXPECT_FALSE(line());
  board.run(1);
  EXPECT_EQ(sr() & IDLE, IDLE);
  EXPECT_TRUE(line());
  port.read(DR, 4);
  EXPECT_FALSE(line());
  board.run(10 * kFrame);
  EXPECT_EQ(sr() & IDLE, 0U); // once per received byte
}

TEST_F(UsartTest, TransmitterTimesTxeAndTc) {
  configure();
  port.write(DR, 'a', 4);
  EXPECT_EQ(sr() & (TXE | TC), TXE); // straight into the shift register
  port.write(DR, 'b', 4);
  // 'a' occupies the shift register and 'b' waits in DR, so neither flag is set. One frame later
  // 'b' moves on and TXE returns, while TC waits for the end of the second frame.
  EXPECT_EQ(sr() & (TXE | TC), 0U);
  port.write(CR1, UE | TE | RE | TXEIE, 4);
  EXPECT_FALSE(line());
  board.run(kFrame);
  EXPECT_EQ(sr() & (TXE | TC), TXE);
  EXPECT_TRUE(line());
  port.write(CR1, UE | TE | RE | TCIE, 4);
  // Changing the enables re-evaluates the line at once: TXE is still set but no longer enabled,
  // and TC has yet to come.
  EXPECT_FALSE(line());
  board.run(kFrame);
  EXPECT_EQ(sr() & (TXE | TC), TXE | TC);
  EXPECT_TRUE(line());
  EXPECT_EQ(port.transmitted(), (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST_F(UsartTest, PinsIdleAsTheModeSays) {
  EXPECT_EQ(board.pins.driven(PA(2)), Level::floating);
  configure();
  EXPECT_EQ(board.pins.driven(PA(2)), Level::high);
  // Without TE the port lets go of its transmit pin even though it stays enabled.
  port.write(CR1, UE | RE, 4);
  EXPECT_EQ(board.pins.driven(PA(2)), Level::floating);

  // USART3 as a synchronous master: the clock pin rests at CPOL.
  Usart usart3{board.soc(), kUsart3Config};
  usart3.write(CR2, CLKEN, 4);
  usart3.write(BRR, 0x2227, 4);
  EXPECT_EQ(board.pins.driven(PC(12)), Level::floating);
  usart3.write(CR1, UE | TE | RE | OVER8, 4);
  EXPECT_EQ(board.pins.driven(PC(12)), Level::low);
  EXPECT_EQ(board.pins.driven(PD(8)), Level::high);
  // Changed while the port runs: the resting clock level follows immediately.
  usart3.write(CR2, CLKEN | CPOL, 4);
  EXPECT_EQ(board.pins.driven(PC(12)), Level::high);
  usart3.write(CR1, 0, 4);
  EXPECT_EQ(board.pins.driven(PC(12)), Level::floating);
}

TEST_F(UsartTest, RxneCanBeClearedByWritingZero) {
  configure(RXNEIE);
  send({5});
  board.run(kFrame);
  EXPECT_TRUE(line());
  // Writes 0 to RXNE alone; the ones in the other positions leave TXE and TC set.
  port.write(SR, ~RXNE, 4);
  EXPECT_FALSE(line());
  EXPECT_EQ(sr() & (RXNE | TXE | TC), TXE | TC);
}

} // namespace
} // namespace vboard
