// What the runner needs from a board: the handful of operations a scenario
// can ask for. The real one is a vboard::Board (board_target.h); tests use a
// small fake so the runner's logic can be checked in milliseconds.
#pragma once

#include "vboard/board.h"
#include "vboard/debug.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace scenario {

class Target {
public:
  virtual ~Target() = default;

  virtual vboard::Time now() const = 0;
  // Runs until `t`; may return earlier when the firmware has stopped.
  virtual void run_until(vboard::Time t) = 0;
  virtual vboard::RunState state() const = 0;

  virtual void set_analog(vboard::Pin p, std::uint16_t code) = 0;
  virtual void set_analog_volts(vboard::Pin p, double volts) = 0;
  virtual void drive_input(vboard::Pin p, bool high) = 0;
  virtual void release_input(vboard::Pin p) = 0;
  virtual vboard::Level pin_level(vboard::Pin p) const = 0;

  virtual std::uint16_t dac_code(int channel) const = 0;

  virtual void serial_send(vboard::SerialPort port, std::span<const std::uint8_t> bytes,
                           vboard::Time gap) = 0;
  virtual void serial_inject_error(vboard::SerialPort port, bool noise) = 0;
  // A sender holds the port's receive line idle from now on.
  virtual void connect_serial(vboard::SerialPort /*port*/) {}
  // Bytes on the port's receive line that are not complete yet.
  virtual std::size_t serial_backlog(vboard::SerialPort /*port*/) const { return 0; }
  // Every byte the port's transmitter has finished sending, oldest first.
  virtual std::span<const std::uint8_t> serial_transmitted(vboard::SerialPort /*port*/) const {
    return {};
  }
  virtual void pulse(vboard::Pin p, vboard::Time width, vboard::Time period,
                     std::uint32_t count) = 0;

  // When the last serial byte's stop bit and the last pulse started so far
  // are over: the run lasts at least until then.
  virtual vboard::Time stimuli_end() const = 0;

  virtual void hold_off_irq(int irq, vboard::Time duration) = 0;
  virtual void raise_bus_fault() = 0;
  virtual void raise_stray_irq(int irq) = 0;

  // What may have changed an output as the board ran: a GPIO port (0..7,
  // A..H) or the DAC (kDacSource). Null: nothing is told.
  static constexpr int kDacSource = 8;
  using ChangeFn = void (*)(void *ctx, int source);
  virtual void watch_changes(ChangeFn /*fn*/, void * /*ctx*/) {}

  virtual bool has_var(std::string_view name) const = 0;
  // What the name is (a variable, a constant, a function), its size and its
  // element size; nothing for a name the firmware does not have.
  virtual std::optional<vboard::VarInfo> var_info(std::string_view name) const = 0;
  virtual std::uint32_t read_var(std::string_view name, std::size_t index) const = 0;
  virtual void write_var(std::string_view name, std::uint32_t value, std::size_t index) = 0;

  // The core's debugging interface (vboard/debug.h); null when it has none.
  virtual vboard::Debuggable *debuggable() { return nullptr; }
  // The board itself, for what takes snapshots of it (a debugging session's
  // history); null when there is none.
  virtual vboard::Board *board() { return nullptr; }
};

} // namespace scenario
