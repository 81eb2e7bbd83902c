// The receiver fuzz target's program encoding: arbitrary bytes decoded into
// a sequence of operations on the serial line and the board around it. The
// low three bits of an operation byte select it, the bytes after it are its
// arguments (missing ones read as 0).
//
//   0 bytes    n g b1..bn   1 + n%16 raw bytes, each after g x 100 us of idle line
//   1 frame    l c b0 p..   a frame after l x 200 us of quiet: byte 0, (c&15)%9 payload
//                           bytes, its length and checksum; with c & 0x10 the
//                           checksum is spoilt by XOR with the next byte | 1
//   2 quiet    q            q x 200 us of idle line (0 .. 51 ms)
//   3 hold     h            USART2's interrupt is held off for h x 100 us, as
//                           if a longer handler of its level ran: bytes that
//                           arrive meanwhile overrun
//   4 error    k            the next byte arrives with a noise (k odd) or
//                           framing (k even) error
//   5 time-out              USART2's interrupt is made pending with no byte
//                           waiting: the handler's read runs into its time-out
//   6 clear                 the consumer takes the frame: PaketGeldiFlag = 0
//   7 pedal    v            pedal level (it sets the pace of the control pass)
//
// The whole program is decoded before it runs, so the harness knows whether
// anything is still to be sent (see ReceiverHarness::idle_until).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rxfuzz {

enum class OpKind : std::uint8_t { bytes, frame, quiet, hold, error, timeout, clear, pedal };

struct Op {
  OpKind kind = OpKind::quiet;
  // bytes: the gap before each (x 100 us); frame: the quiet before it
  // (x 200 us); quiet, hold, error, pedal: their argument.
  std::uint8_t arg = 0;
  bool spoilt = false;                 // frame: its checksum does not match
  std::uint8_t count = 0;              // bytes in `data`
  std::array<std::uint8_t, 16> data{}; // bytes: as given; frame: as sent
  std::span<const std::uint8_t> bytes() const { return std::span(data).first(count); }
};

// Decodes `program` into `ops` (cleared first; its storage is reused, so a
// harness that decodes into the same vector stops allocating).
inline void decode(std::span<const std::uint8_t> program, std::vector<Op> &ops) {
  ops.clear();
  std::size_t pos = 0;
  const auto arg = [&]() -> std::uint8_t { return pos < program.size() ? program[pos++] : 0; };
  while (pos < program.size()) {
    Op op;
    op.kind = static_cast<OpKind>(arg() & 7U);
    switch (op.kind) {
    case OpKind::bytes:
      op.count = static_cast<std::uint8_t>(1U + (arg() & 15U));
      op.arg = arg();
      for (unsigned i = 0; i < op.count; ++i)
        op.data[i] = arg();
      break;
    case OpKind::frame: {
      op.arg = arg();
      const std::uint8_t c = arg();
      const unsigned payload = (c & 15U) % 9U;
      op.spoilt = (c & 0x10U) != 0;
      op.data[0] = arg();
      op.data[1] = static_cast<std::uint8_t>(payload + 3U);
      for (unsigned i = 0; i < payload; ++i)
        op.data[2 + i] = arg();
      unsigned sum = 0;
      for (unsigned i = 0; i < payload + 2U; ++i)
        sum += op.data[i];
      auto check = static_cast<std::uint8_t>(sum & 0xFFU);
      if (op.spoilt) check = static_cast<std::uint8_t>(check ^ (arg() | 1U));
      op.data[payload + 2U] = check;
      op.count = static_cast<std::uint8_t>(payload + 3U);
      break;
    }
    case OpKind::quiet:
    case OpKind::hold:
    case OpKind::error:
    case OpKind::pedal:
      op.arg = arg();
      break;
    case OpKind::timeout:
    case OpKind::clear:
      break;
    }
    ops.push_back(op);
  }
}

// Whether the operation puts anything before the receiver: a byte, or its
// interrupt with none.
constexpr bool reaches_receiver(OpKind k) {
  return k == OpKind::bytes || k == OpKind::frame || k == OpKind::timeout;
}

} // namespace rxfuzz
