// Drive and analog codes as the tools print them in volts.
#pragma once

#include <cstdint>
#include <string>

namespace scenario {

// Decimals of a printed voltage. One code is 3.3 V / 4095 = 0.806 mV, so
// four decimals (0.05 mV of rounding at most) always read back as the code
// they came from; three would not (2800 is 2.25641 V, and 2.256 V reads back
// as 2799).
inline constexpr int kVoltDecimals = 4;

// "2.2564" for 2800: the code's voltage against 3.3 V, without the unit.
std::string format_volts(std::uint32_t code);

} // namespace scenario
