#include "scenario/wiring.h"

#include <algorithm>
#include <array>

namespace scenario {

namespace {

using vboard::PA;
using vboard::PB;
using vboard::PC;
using vboard::PD;
using vboard::PE;
using vboard::Pin;

// Push-pull outputs the firmware configures: the switch mirrors, PD11 and
// PB13 (held high by the control pass) and the spare outputs it holds low.
constexpr std::array kOutputs = {PE(5),  PE(7), PE(12), PC(9),  PC(11), PC(13), PA(7),
                                 PA(15), PB(5), PB(7),  PB(12), PB(13), PB(14), PB(15),
                                 PD(0),  PD(2), PD(6),  PD(10), PD(11)};
// Transmit lines of USART2, UART4 and USART3, and USART3's clock.
constexpr std::array kSerialOutputs = {PA(2), PA(0), PD(8), PC(12)};
constexpr std::array kCapture = {PE(9), PE(11), PE(13), PE(14)};
constexpr std::array kAnalog = {PC(1), PC(4), PC(2), PB(0), PB(1), PC(5)};

template <std::size_t N> bool among(const std::array<Pin, N> &pins, Pin p) {
  return std::find(pins.begin(), pins.end(), p) != pins.end();
}

} // namespace

std::optional<std::string_view> driven_inside(Pin p) {
  if (p == PA(4)) return "drive 1, the DAC's output";
  if (p == PA(5)) return "drive 2, the DAC's output";
  if (among(kOutputs, p)) return "an output the firmware drives";
  if (among(kSerialOutputs, p)) return "a serial output the firmware drives";
  return std::nullopt;
}

bool is_capture_input(Pin p) { return among(kCapture, p); }
bool is_analog_input(Pin p) { return among(kAnalog, p); }

vboard::Pin serial_rx_pin(vboard::SerialPort port) {
  switch (port) {
  case vboard::SerialPort::usart2:
    break;
  case vboard::SerialPort::usart3:
    return vboard::PD(9);
  case vboard::SerialPort::uart4:
    return vboard::PA(1);
  }
  return vboard::PA(3);
}

} // namespace scenario
