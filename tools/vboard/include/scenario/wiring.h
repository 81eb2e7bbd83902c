// What each pin is on this board, as far as a scenario may touch it: the
// inputs the firmware reads, the capture inputs, the analog inputs, and the
// pins the firmware drives (which a scenario may look at but not drive).
#pragma once

#include "vboard/pins.h"

#include <optional>
#include <string_view>

namespace scenario {

// What drives the pin from inside ("an output the firmware drives",
// "drive 1, the DAC's output", ...); nullopt for a pin the outside may drive.
std::optional<std::string_view> driven_inside(vboard::Pin p);
// TIM1 channels 1 to 4: PE9, PE11, PE13, PE14.
bool is_capture_input(vboard::Pin p);
inline constexpr std::string_view kCaptureInputs = "PE9, PE11, PE13 or PE14";
// The ADC1 inputs the firmware scans.
bool is_analog_input(vboard::Pin p);
inline constexpr std::string_view kAnalogInputs = "PC1, PC4, PC2, PB0, PB1 or PC5";

} // namespace scenario
