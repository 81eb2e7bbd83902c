// Framing of the debugger's remote protocol: `$payload#cc`, where cc is
// the sum of the payload's bytes modulo 256 in two hex digits, acknowledged
// by `+` (good) or `-` (send it again). A lone 0x03 byte outside a packet is
// the debugger's interrupt. Within a packet, `}` escapes the byte after it
// (XOR 0x20), so binary data can carry `$`, `#` and `}`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdbserver {

// What the byte stream from the debugger amounts to, one event at a time.
struct Event {
  enum class Kind {
    packet,       // a whole packet with a good checksum: `payload`
    bad_checksum, // a whole packet whose checksum does not match (or is not hex)
    oversized,    // longer than the packet size: dropped, checksum good
    interrupt,    // 0x03 outside a packet
    ack,          // `+`
    nak,          // `-`
  };
  Kind kind = Kind::packet;
  std::string payload; // unescaped
};

class PacketReader {
public:
  explicit PacketReader(std::size_t max_payload) : max_(max_payload) {}
  // Takes bytes as they arrive; whole events are appended to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Event> &out);

private:
  enum class State { idle, body, escape, check1, check2 };
  std::size_t max_;
  State state_ = State::idle;
  std::string body_;
  std::uint8_t sum_ = 0;
  bool too_long_ = false;
  char check_hi_ = 0;
};

// `$payload#cc`, with the bytes that would end or break a packet escaped.
std::string frame(std::string_view payload);

// Hex helpers of the protocol (lower case out, either case in).
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hex number of at most 16 digits, the whole of `text`.
std::optional<std::uint64_t> parse_hex(std::string_view text);
// A 32-bit value as the target stores it (little-endian), in hex.
std::string le_hex32(std::uint32_t value);

} // namespace gdbserver
