// Simulated time of the virtual board.
#pragma once

#include <cstdint>

namespace vboard {

// Simulated time counts half-cycles of the 168 MHz core clock (336 per
// microsecond). Every clock of this board is a whole number of them: HSI
// 16 MHz = 21, HSE 8 MHz = 42, HCLK 168 MHz = 2, PCLK2 84 MHz = 4,
// PCLK1 42 MHz = 8, ADC 21 MHz = 16, TIM1 filter sampling 5.25 MHz = 64.
using Time = std::uint64_t;

inline constexpr Time kTimePerUs = 336;
inline constexpr Time kTimePerMs = kTimePerUs * 1000;
inline constexpr Time kTimePerSecond = kTimePerMs * 1000;
inline constexpr std::uint64_t kTimeHz = 336'000'000;

constexpr Time us(std::uint64_t n) { return n * kTimePerUs; }
constexpr Time ms(std::uint64_t n) { return n * kTimePerMs; }
constexpr double to_seconds(Time t) {
  return static_cast<double>(t) / static_cast<double>(kTimeHz);
}
constexpr double to_us(Time t) { return static_cast<double>(t) / static_cast<double>(kTimePerUs); }

// Duration of one cycle of a clock of `hz`, rounded to the nearest unit.
constexpr Time period_of(std::uint64_t hz) { return hz == 0 ? 0 : (kTimeHz + hz / 2) / hz; }

} // namespace vboard
