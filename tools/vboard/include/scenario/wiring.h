// What each pin is on this board, as far as a scenario may touch it: the
// inputs the firmware reads, the capture inputs, the analog inputs, and the
// pins the firmware drives (which a scenario may look at but not drive).
#pragma once

#include "vboard/board.h"
#include "vboard/pins.h"

#include <array>
#include <optional>
#include <string_view>

namespace scenario {

// What drives the pin from inside ("an output the firmware drives",
// "drive 1, the DAC's output", ...); nullopt for a pin the outside may drive.
std::optional<std::string_view> driven_inside(vboard::Pin p);
// TIM1 channels 1 to 4: PE9, PE11, PE13, PE14.
bool is_capture_input(vboard::Pin p);
inline constexpr std::string_view kCaptureInputNames = "PE9, PE11, PE13 or PE14";
// The ADC1 inputs the firmware scans.
bool is_analog_input(vboard::Pin p);
inline constexpr std::string_view kAnalogInputNames = "PC1, PC4, PC2, PB0, PB1 or PC5";

// The pin a serial port receives on, which the line's far end drives once
// the first byte is sent: USART2 PA3, USART3 PD9, UART4 PA1.
vboard::Pin serial_rx_pin(vboard::SerialPort port);

// The switch inputs and the outputs each pass copies them to.
struct Mirror {
  const char *input;
  std::array<const char *, 3> outputs; // nullptr-terminated when shorter
};
inline constexpr std::array kMirrors = {
    Mirror{"PB11", {"PD6", "PB12", "PA7"}}, Mirror{"PE6", {"PB5"}},
    Mirror{"PE4", {"PD2", "PB14", "PB15"}}, Mirror{"PE2", {"PE5"}}, Mirror{"PB8", {"PB7"}}};

} // namespace scenario
