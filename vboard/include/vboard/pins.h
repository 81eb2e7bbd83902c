// Pins as the outside of the chip sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vboard {

// Port index: A=0 .. E=4, H=7 (as the port letter minus 'A').
struct Pin {
  std::uint8_t port = 0;
  std::uint8_t num = 0;
  friend bool operator==(Pin a, Pin b) { return a.port == b.port && a.num == b.num; }
  std::string str() const {
    return std::string{"P"} + static_cast<char>('A' + port) + std::to_string(num);
  }
  // "PA4", "pe14" ... ; nullopt for anything else (ports A..E and H, pins 0..15).
  static std::optional<Pin> parse(std::string_view text);
};

constexpr Pin PA(std::uint8_t n) { return Pin{0, n}; }
constexpr Pin PB(std::uint8_t n) { return Pin{1, n}; }
constexpr Pin PC(std::uint8_t n) { return Pin{2, n}; }
constexpr Pin PD(std::uint8_t n) { return Pin{3, n}; }
constexpr Pin PE(std::uint8_t n) { return Pin{4, n}; }
constexpr Pin PH(std::uint8_t n) { return Pin{7, n}; }

enum class PinMode : std::uint8_t { input = 0, output = 1, alternate = 2, analog = 3 };
enum class Pull : std::uint8_t { none = 0, up = 1, down = 2 };

// What the outside sees on a pin.
enum class Level : std::uint8_t { low, high, floating, analog };

} // namespace vboard
