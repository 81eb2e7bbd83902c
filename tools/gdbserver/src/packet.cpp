/*
 * Translates between the debugger's byte stream and packet payloads. PacketReader::feed() is a
 * state machine that keeps its state between calls, so a packet may arrive in pieces; it checks
 * the checksum, undoes the escapes and appends events to the caller's list. frame() does the
 * opposite for a reply. The hex functions convert the payload's contents, and the parsing ones
 * return nullopt on malformed text.
 */
#include "gdbserver/packet.h"

namespace gdbserver {

namespace {

constexpr std::uint8_t kInterrupt = 0x03;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

} // namespace

void PacketReader::feed(std::span<const std::uint8_t> bytes, std::vector<Event> &out) {
  for (const std::uint8_t b : bytes) {
    const char c = static_cast<char>(b);
    switch (state_) {
    case State::idle:
      // Anything else between packets is line noise.
      if (c == '$') {
        state_ = State::body;
        body_.clear();
        sum_ = 0;
        too_long_ = false;
      } else if (c == '+') {
        out.push_back({Event::Kind::ack, {}});
      } else if (c == '-') {
        out.push_back({Event::Kind::nak, {}});
      } else if (b == kInterrupt) {
        // Counts as an interrupt only between packets; inside a body the same byte is data.
        out.push_back({Event::Kind::interrupt, {}});
      }
      break;
    case State::body:
    case State::escape:
      if (c == '$') { // a new start: the broken packet is dropped
        body_.clear();
        sum_ = 0;
        too_long_ = false;
        state_ = State::body;
        break;
      }
      // Straight after `}` a `#` is taken as an escaped byte and does not end the body.
      if (c == '#' && state_ == State::body) {
        state_ = State::check1;
        break;
      }
      // The checksum covers the bytes as sent, so the `}` and the still-encoded byte are both
      // added. For `}` 0x03 the sum grows by 0x80 while the body gains one `#`.
      sum_ = static_cast<std::uint8_t>(sum_ + b);
      if (state_ == State::body && c == '}') {
        state_ = State::escape;
        break;
      }
      // Past the limit the bytes are dropped but still summed, so the end of the packet is found
      // and its checksum can be judged.
      if (body_.size() >= max_)
        too_long_ = true;
      else
        body_.push_back(state_ == State::escape ? static_cast<char>(b ^ 0x20) : c);
      state_ = State::body;
      break;
    case State::check1:
      check_hi_ = c;
      state_ = State::check2;
      break;
    case State::check2: {
      state_ = State::idle;
      const int hi = hex_digit(check_hi_), lo = hex_digit(c);
      // The checksum is judged before the length: a damaged packet is reported as such even if it
      // was also too long.
      if (hi < 0 || lo < 0 || static_cast<std::uint8_t>(hi * 16 + lo) != sum_) {
        out.push_back({Event::Kind::bad_checksum, {}});
      } else if (too_long_) {
        out.push_back({Event::Kind::oversized, {}});
      } else {
        out.push_back({Event::Kind::packet, std::move(body_)});
      }
      body_.clear();
      break;
    }
    }
  }
}

// Builds `$payload#xx`; "OK" becomes `$OK#9a`, and an empty payload `$#00`. `*` is escaped too
// because in replies it marks run-length encoding. The sum is taken over the escaped form, as
// feed() does.
std::string frame(std::string_view payload) {
  std::string s;
  s.reserve(payload.size() + 4);
  s.push_back('$');
  std::uint8_t sum = 0;
  const auto put = [&](char c) {
    s.push_back(c);
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (const char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  s.push_back('#');
  s.push_back(kDigits[sum >> 4]);
  s.push_back(kDigits[sum & 15]);
  return s;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span{reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

// An odd number of digits or a single bad one rejects the whole text; empty text gives an empty
// vector.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Reads the most significant digit first. The limit of 16 digits keeps the value within 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Least significant byte first: 0x12345678 becomes "78563412".
std::string le_hex32(std::uint32_t value) {
  const std::uint8_t b[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(std::span{b});
}

} // namespace gdbserver
