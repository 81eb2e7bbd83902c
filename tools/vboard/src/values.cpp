/*
 * Turns a code into volts, kFullScale giving kVref, with kVoltDecimals decimals.
 */
#include "scenario/values.h"

#include "scenario/scenario.h"

#include <fmt/format.h>

namespace scenario {

std::string format_volts(std::uint32_t code) {
  return fmt::format("{:.{}f}", code * kVref / kFullScale, kVoltDecimals);
}

} // namespace scenario
