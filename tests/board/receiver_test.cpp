// The serial frame receiver on USART2, and the three serial ports' set-up,
// seen from the RX pins of the board.
#include "board/board_helpers.h"
#include "board/cores.h"
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace vboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSlots = 11; // Rx_Limit (10) is the last usable slot
constexpr std::uint32_t kRxneie = 1U << 5;
constexpr Time kIdleGap = ms(25); // longer than the 20 ms pause that ends a frame

// A frame with its length and checksum bytes filled in.
Bytes frame(std::uint8_t first, const Bytes &payload) {
  Bytes f;
  f.push_back(first);
  f.push_back(static_cast<std::uint8_t>(payload.size() + 3));
  for (const std::uint8_t byte : payload)
    f.push_back(byte);
  f.push_back(static_cast<std::uint8_t>(std::accumulate(f.begin(), f.end(), 0U) & 0xFFU));
  return f;
}

class Receiver : public ::testing::TestWithParam<CoreKind> {
protected:
  Board b{OptionsFor(GetParam())};

  void SetUp() override {
    // Pedal pressed: the control pass spends its time waiting, which keeps
    // the board quick and the receiver's interrupts on top of a wait.
    b.set_pedal(3000);
    ASSERT_TRUE(run_to_first_pass(b));
    b.run_for(ms(1));
    byte_time = b.chip().usart2.frame_time();
    ASSERT_NEAR(to_us(byte_time), 1041.7, 0.1) << "10 bits at 9600 baud";
  }
  Time byte_time = 0;
  // Sends bytes back to back and runs until the last one has been handled.
  void send(const Bytes &bytes, Time gap = 0) {
    b.serial_send(SerialPort::usart2, bytes, gap);
    b.run_for(static_cast<Time>(bytes.size()) * (byte_time + gap) + us(500));
  }
  std::vector<std::uint32_t> words(const char *name, std::size_t n) {
    std::vector<std::uint32_t> v;
    for (std::size_t i = 0; i < n; ++i)
      v.push_back(b.read_var(name, i));
    return v;
  }
  std::vector<std::uint32_t> paket(std::size_t n = kSlots) { return words("Paket", n); }
  bool rx_interrupt_on() { return (b.peek(kUsart2Cr1) & kRxneie) != 0; }
};

struct RxCase {
  const char *name;
  std::vector<Bytes> bursts; // separated by a pause that ends any frame
  Bytes paket;               // expected prefix of Paket
  std::uint32_t flag, index;
};

TEST_P(Receiver, FrameTable) {
  const Bytes eight = frame(0x01, {0x02, 0x03, 0x04, 0x05, 0x06}); // 01 08 .. 1D
  const Bytes five = frame(0x0A, {0x0B, 0x0C});                    // 0A 05 0B 0C 26
  const Bytes eleven = frame(0x01, {2, 3, 4, 5, 6, 7, 8, 9});      // the longest frame
  const Bytes stuck = {0xAA, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const RxCase cases[] = {
      {"example frame", {{0x55, 0x04, 0x10, 0x69}}, {0x55, 0x04, 0x10, 0x69}, 1, 0},
      {"twice back to back",
       {{0x55, 0x04, 0x10, 0x69, 0x55, 0x04, 0x10, 0x69}},
       {0x55, 0x04, 0x10, 0x69},
       1,
       0},
      // A failed frame is not published.
      {"bad checksum", {{0x55, 0x04, 0x10, 0x00}}, {0, 0, 0, 0}, 0, 0},
      {"shortest frame", {{0x07, 0x03, 0x0A}}, {0x07, 0x03, 0x0A}, 1, 0},
      {"checksum wraps", {{0xFF, 0x05, 0xFF, 0x03, 0x06}}, {0xFF, 0x05, 0xFF, 0x03, 0x06}, 1, 0},
      {"five bytes after eight",
       {eight, five},
       {0x0A, 0x05, 0x0B, 0x0C, 0x26, 0x05, 0x06, 0x1D},
       1,
       0},
      {"bytes of 128 and above",
       {{0x80, 0x05, 0xFF, 0xC8, 0x4C}},
       {0x80, 0x05, 0xFF, 0xC8, 0x4C},
       1,
       0},
      {"eleven bytes", {eleven}, eleven, 1, 0},
      {"good frame then a bad one",
       {{0x55, 0x04, 0x10, 0x69, 0x07, 0x04, 0x10, 0x00}},
       {0x55, 0x04, 0x10, 0x69},
       1,
       0},
      // No frame can be this long: the index climbs to the limit and stays.
      {"length 0x0C stays at the limit", {stuck}, {0, 0, 0}, 0, 10},
      {"length 0x00 recovers after a pause",
       {{0xAA, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0x55, 0x04, 0x10, 0x69}},
       {0x55, 0x04, 0x10, 0x69},
       1,
       0},
      {"length 0x01 recovers after a pause",
       {{0xAA, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0x07, 0x03, 0x0A}},
       {0x07, 0x03, 0x0A},
       1,
       0},
      {"length 0x02 recovers after a pause",
       {{0xAA, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0x07, 0x03, 0x0A}},
       {0x07, 0x03, 0x0A},
       1,
       0},
      {"length 0x0C recovers after a pause", {stuck, eleven}, eleven, 1, 0},
  };
  // One board, and the receiver's published state reset between cases by
  // a pause and a cleared flag and frame, as a consumer would.
  for (const RxCase &c : cases) {
    SCOPED_TRACE(c.name);
    b.run_for(kIdleGap);
    b.write_var("PaketGeldiFlag", 0);
    for (std::size_t i = 0; i < kSlots; ++i)
      b.write_var("Paket", 0, i);
    for (std::size_t i = 0; i < c.bursts.size(); ++i) {
      if (i > 0) b.run_for(kIdleGap);
      send(c.bursts[i]);
    }
    const auto got = paket(c.paket.size());
    for (std::size_t i = 0; i < c.paket.size(); ++i)
      EXPECT_EQ(got[i], c.paket[i]) << "Paket[" << i << "]";
    EXPECT_EQ(b.read_var("PaketGeldiFlag"), c.flag);
    EXPECT_EQ(b.read_var("BufferIdx"), c.index);
    if (c.index == 0) {
      EXPECT_EQ(words("BufferIn", kSlots), std::vector<std::uint32_t>(kSlots, 0U));
    }
    EXPECT_TRUE(rx_interrupt_on());
  }
}

// At the limit each further byte replaces the last usable slot; the first
// byte after a pause of 20 ms or more is byte 0 of a new frame, and the
// receiver's time record starts again from it.
TEST_P(Receiver, APauseRestartsFramingAndTheTimeRecord) {
  send({0xAA, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(b.read_var("BufferIdx"), 10U);
  EXPECT_EQ(b.read_var("BufferIn", 10), 10U);
  send({0x77});
  EXPECT_EQ(b.read_var("BufferIdx"), 10U);
  EXPECT_EQ(b.read_var("BufferIn", 10), 0x77U);
  EXPECT_GT(b.read_var("TimeOutRxTime"), 10U) << "ms since the first byte of the stream";

  // A pause shorter than 20 ms changes nothing.
  b.run_for(ms(15));
  send({0x78});
  EXPECT_EQ(b.read_var("BufferIdx"), 10U);
  EXPECT_EQ(b.read_var("BufferIn", 10), 0x78U);

  b.run_for(kIdleGap);
  send({0x55});
  EXPECT_EQ(b.read_var("TimeOutRxTime"), 0U) << "the hook has just fired";
  EXPECT_EQ(b.read_var("TimeOutRxFlag"), 0U);
  EXPECT_EQ(b.read_var("BufferIdx"), 1U);
  EXPECT_EQ(words("BufferIn", kSlots),
            (std::vector<std::uint32_t>{0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  send({0x04, 0x10, 0x69});
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
  EXPECT_EQ(paket(4), (std::vector<std::uint32_t>{0x55, 0x04, 0x10, 0x69}));
  EXPECT_GE(b.read_var("TimeOutRxTime"), 2U);
  EXPECT_LE(b.read_var("TimeOutRxTime"), 4U);

  // A frame in progress across a short pause still closes.
  send({0x07, 0x03});
  b.run_for(ms(15));
  send({0x0A});
  EXPECT_EQ(paket(3), (std::vector<std::uint32_t>{0x07, 0x03, 0x0A}));
  EXPECT_EQ(b.read_var("BufferIdx"), 0U);
}

// The hook can also be raised from outside: the next byte starts a frame.
TEST_P(Receiver, TheTimeoutFlagMakesTheNextByteStartAFrame) {
  send({0x55, 0x04, 0x10});
  b.write_var("TimeOutRxFlag", 1);
  send({0x07, 0x03, 0x0A});
  EXPECT_EQ(b.read_var("TimeOutRxFlag"), 0U);
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
  EXPECT_EQ(paket(3), (std::vector<std::uint32_t>{0x07, 0x03, 0x0A}));
}

// Eleven slots, and no write lands beside either buffer, even from a
// receiver stuck at its limit.
TEST_P(Receiver, NoWriteOutsideTheBuffers) {
  ASSERT_EQ(b.read_var("Rx_Limit"), 10U);
  Core &core = b.core();
  const auto buffer_in = core.symbol("BufferIn"), paket_sym = core.symbol("Paket");
  ASSERT_TRUE(buffer_in && paket_sym);
  EXPECT_EQ(buffer_in->size, 4 * kSlots);
  EXPECT_EQ(paket_sym->size, 4 * kSlots);

  // The words after each buffer, except those of receiver variables that
  // change by design.
  std::vector<std::uint64_t> beside;
  std::vector<std::uint64_t> changing;
  for (const char *name : {"BufferIdx", "Rx_CRC", "idex", "PaketGeldiFlag", "TimeOutRxFlag",
                           "TimeOutRxTime", "Rx_Byte", "BufferIn", "Paket"}) {
    const auto s = core.symbol(name);
    ASSERT_TRUE(s) << name;
    for (std::uint64_t a = s->address & ~std::uint64_t{3}; a < s->address + s->size; a += 4)
      changing.push_back(a);
  }
  for (const auto &sym : {*buffer_in, *paket_sym})
    for (std::uint64_t a = sym.address + sym.size; a < sym.address + sym.size + 16; a += 4)
      if (std::find(changing.begin(), changing.end(), a) == changing.end()) beside.push_back(a);
  ASSERT_FALSE(beside.empty());
  // A frame first, so that the pause before it is behind the receiver.
  send({0x07, 0x03, 0x0A});
  std::vector<std::uint32_t> before;
  for (const auto a : beside)
    before.push_back(core.read_memory(a, 4));

  const Bytes eleven = frame(0xEE, {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8});
  send(eleven);
  send({0xAA, 0x0C, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC});
  ASSERT_EQ(b.read_var("BufferIdx"), 10U);
  EXPECT_EQ(paket(), std::vector<std::uint32_t>(eleven.begin(), eleven.end()));
  for (std::size_t i = 0; i < beside.size(); ++i)
    EXPECT_EQ(core.read_memory(beside[i], 4), before[i]) << "word at +" << beside[i];
}

// Bytes lost to an overrun (the handler held back for three more byte
// times) drop the frame they belonged to; the receiver carries on from the
// next byte, and after a pause takes the next frame. The kept first byte
// and the bytes after the loss would make a good frame (07 03 0A) if the
// loss went unnoticed.
TEST_P(Receiver, AnOverrunDropsTheFrameAndTheReceiverCarriesOn) {
  const auto lost = b.chip().usart2.overruns();
  b.hold_off_irq(irq::kUsart2, 4 * byte_time + byte_time / 2);
  send({0x07, 0xA1, 0xA2, 0xA3, 0x03, 0x0A});
  EXPECT_EQ(b.chip().usart2.overruns() - lost, 3U);
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 0U) << "no frame survived";
  EXPECT_EQ(paket(3), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(b.read_var("BufferIdx"), 2U) << "a new frame began after the loss";
  EXPECT_EQ(b.read_var("BufferIn", 0), 0x03U);
  EXPECT_TRUE(rx_interrupt_on());

  b.run_for(kIdleGap);
  send({0x55, 0x04, 0x10, 0x69});
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
  EXPECT_EQ(paket(4), (std::vector<std::uint32_t>{0x55, 0x04, 0x10, 0x69}));
  EXPECT_EQ(b.read_var("BufferIdx"), 0U);
  EXPECT_TRUE(rx_interrupt_on());
}

// An entry with no byte waiting: the read times out after its 10 ms, the
// stale byte is not assembled, the partial frame is dropped, and the
// receive interrupt is on again for the next frame. The stale byte (05)
// would close FC 04 05 as the good frame FC 04 05 05.
TEST_P(Receiver, AReadThatTimesOutAssemblesNothingAndLeavesTheReceiverOn) {
  send({0xFC, 0x04, 0x05});
  ASSERT_EQ(b.read_var("BufferIdx"), 3U);
  b.raise_stray_irq(irq::kUsart2);
  b.run_for(ms(12));
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 0U);
  EXPECT_EQ(b.read_var("BufferIdx"), 0U);
  EXPECT_EQ(words("BufferIn", kSlots), std::vector<std::uint32_t>(kSlots, 0U));
  EXPECT_TRUE(rx_interrupt_on());
  EXPECT_EQ(b.state(), RunState::running);

  send({0x07, 0x03, 0x0A});
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
  EXPECT_EQ(paket(3), (std::vector<std::uint32_t>{0x07, 0x03, 0x0A}));
}

// A framing or noise error on a byte is not reported (those interrupts are
// off): the byte is assembled like any other.
TEST_P(Receiver, ErroredBytesAreAssembledLikeAnyOther) {
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "framing");
    b.write_var("PaketGeldiFlag", 0);
    b.run_for(kIdleGap);
    b.serial_inject_error(SerialPort::usart2, noise);
    send({0x07, 0x03, 0x0A});
    EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
    EXPECT_EQ(paket(3), (std::vector<std::uint32_t>{0x07, 0x03, 0x0A}));
    EXPECT_TRUE(rx_interrupt_on());
  }
}

// A long stream at 9600 baud: every frame is published in turn.
TEST_P(Receiver, AStreamAt9600BaudArrivesIntact) {
  std::vector<Bytes> frames;
  Bytes stream;
  for (unsigned i = 0; i < 40; ++i) {
    Bytes payload;
    for (unsigned j = 0; j < i % 9; ++j)
      payload.push_back(static_cast<std::uint8_t>(i * 37 + j * 11));
    frames.push_back(frame(static_cast<std::uint8_t>(0xC0 + i), payload));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  b.serial_send(SerialPort::usart2, stream);
  for (const Bytes &f : frames) {
    const auto seen = run_until_true(b, b.now() + ms(15), us(200), [&] {
      return paket(f.size()) == std::vector<std::uint32_t>(f.begin(), f.end());
    });
    ASSERT_TRUE(seen) << "frame " << std::hex << int{f[0]};
  }
  EXPECT_EQ(b.read_var("PaketGeldiFlag"), 1U);
  EXPECT_EQ(b.chip().usart2.overruns(), 0U);
}

TEST_P(Receiver, SerialPortsRunAt9600BaudAndOnlyUsart2Listens) {
  // 42 MHz / 9600 = 4375.0 = 0x1117 for both asynchronous ports.
  EXPECT_EQ(b.peek(kUart4Brr), 0x1117U);
  EXPECT_EQ(b.peek(kUsart2Brr), 0x1117U);
  EXPECT_EQ(b.peek(kUsart3Brr), 0x2227U);

  const std::vector<const char *> receiver = {"BufferIdx", "PaketGeldiFlag", "TimeOutRxTime",
                                              "Rx_CRC"};
  std::vector<std::uint32_t> before;
  for (const char *n : receiver)
    before.push_back(b.read_var(n));
  const auto paket_before = paket();
  for (const SerialPort port : {SerialPort::uart4, SerialPort::usart3}) {
    SCOPED_TRACE(std::string(to_string(port)));
    b.serial_send(port, Bytes{0x55, 0x04, 0x10, 0x69, 0x07, 0x03, 0x0A});
    for (int i = 0; i < 50; ++i) {
      b.run_for(us(200));
      const int e = exc::kIrqBase + (port == SerialPort::uart4 ? irq::kUart4 : irq::kUsart3);
      ASSERT_FALSE(b.chip().scs.pending(e) || b.chip().scs.active(e)) << "an interrupt was raised";
    }
    EXPECT_EQ(b.chip().usart(port).rx_pending(), 0U) << "the bytes did arrive";
  }
  std::vector<std::uint32_t> after;
  for (const char *n : receiver)
    after.push_back(b.read_var(n));
  EXPECT_EQ(after, before);
  EXPECT_EQ(paket(), paket_before);
  EXPECT_EQ(b.state(), RunState::running);
}

INSTANTIATE_TEST_SUITE_P(Cores, Receiver, AllCores(), CoreName);

} // namespace
} // namespace vboard
