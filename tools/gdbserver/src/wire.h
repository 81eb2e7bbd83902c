// What the server's command files share: the argument forms and error
// replies of the protocol.
#pragma once

#include "gdbserver/packet.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace gdbserver::wire {

// "addr,len" in hex.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> addr_len(std::string_view s) {
  const auto comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto a = parse_hex(s.substr(0, comma));
  const auto n = parse_hex(s.substr(comma + 1));
  if (!a || !n || *a > 0xFFFFFFFFU || *n > 0xFFFFFFFFU) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*n)};
}

inline std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    v = (v << 8) | bytes[i];
  return v;
}

inline std::string le_hex(std::uint64_t v, unsigned bytes) {
  std::array<std::uint8_t, 8> b{};
  for (unsigned i = 0; i < bytes; ++i)
    b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return to_hex(std::span{b.data(), bytes});
}

inline constexpr std::string_view kErrArgs = "E01";    // a packet we cannot make sense of
inline constexpr std::string_view kErrTooLong = "E02"; // longer than the packet size
inline constexpr std::string_view kErrMemory = "E0e";  // nothing at that address (EFAULT)
inline constexpr std::string_view kErrRefused = "E03"; // the core cannot do that

} // namespace gdbserver::wire
