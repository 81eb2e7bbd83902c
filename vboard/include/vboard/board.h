// The virtual board: one STM32F407VG with its peripherals modelled at the
// register level, a fresh firmware loaded into it, and the outside world
// (pedal, steering, switches, serial lines, pulse inputs) under the caller's
// control.
#pragma once

#include "vboard/pins.h"
#include "vboard/time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

enum class Crystal { present, absent, slow };
enum class CoreKind { native, emulated };
// What executes the image on the emulated core: the instruction engine of
// our own, or the reference (Unicorn) the tests hold it against, which only
// test builds link. `environment` takes VBOARD_ENGINE (`own` or
// `reference`), the engine of our own when unset.
enum class EmulatedEngine { environment, reference, own };

// Where the firmware is: running, or stopped in one of its stop loops.
enum class RunState {
  running,
  error_handler,
  hardfault_handler,
  default_handler,
  nmi_handler,
  other_stop
};
std::string_view to_string(RunState s); // "running", "Error_Handler", ...

enum class SerialPort { usart2, usart3, uart4 };
std::optional<SerialPort> parse_serial_port(std::string_view name); // "USART2" ...
std::string_view to_string(SerialPort p);

// What a firmware symbol names: memory the firmware writes as it runs (its
// data and bss), a constant in a read-only section, or a function.
enum class SymbolKind { variable, constant, function };

// A firmware symbol as the scenario language sees it: what it is, its size
// in bytes (0 when the loader does not say) and the size of one element.
struct VarInfo {
  SymbolKind kind = SymbolKind::variable;
  std::uint64_t size = 0;
  unsigned element = 4;
  std::uint64_t elements() const { return size < element ? 1 : size / element; }
};

struct BoardOptions {
  CoreKind core = CoreKind::native;
  EmulatedEngine engine = EmulatedEngine::environment;
  Crystal crystal = Crystal::present;
  bool pll_locks = true;
  // Firmware to load; empty means the one this build made (native: the
  // firmware shared object, emulated: firmware.elf).
  std::string firmware;
};

struct BoardSnapshotData;

// The whole state of a board at one instant: the core (the firmware's
// registers or fiber and stack, its memory), every model, the event queue,
// time and the outside inputs. A value: copies share the saved bytes, which
// never change. It goes back only into the board it was taken of.
class Snapshot {
public:
  Time time() const; // the board's time when it was taken
  bool empty() const { return data_ == nullptr; }

private:
  friend class Board;
  std::shared_ptr<const BoardSnapshotData> data_;
};

class Board {
public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // --- time -----------------------------------------------------------
  Time now() const;
  // Runs the firmware until simulated time `t` (or until it stops) and pauses.
  void run_until(Time t);
  void run_for(Time dt) { run_until(now() + dt); }
  RunState state() const;

  // --- analog inputs ----------------------------------------------------
  // 12-bit code against the 3.3 V reference, or a voltage.
  void set_analog(Pin p, std::uint16_t code);
  void set_analog_volts(Pin p, double volts);
  void set_pedal(std::uint16_t code) { set_analog(PC(1), code); }
  void set_steering(std::uint16_t code) { set_analog(PC(4), code); }

  // --- digital pins -----------------------------------------------------
  void drive_input(Pin p, bool high);
  void release_input(Pin p);    // floating again
  Level pin_level(Pin p) const; // what the outside sees
  bool pin_high(Pin p) const { return pin_level(p) == Level::high; }

  // --- drive outputs (DAC) ---------------------------------------------
  std::uint16_t dac_code(int channel) const; // channel 1 or 2: output register
  double dac_volts(int channel) const;       // 0 V when the channel is off

  // --- serial lines -----------------------------------------------------
  // Bytes on the port's RX pin at its configured rate, starting now, with
  // `gap` of idle line between the end of one byte and the next start bit.
  void serial_send(SerialPort port, std::span<const std::uint8_t> bytes, Time gap = 0);
  // The next byte sent on `port` arrives with a framing (or noise) error.
  void serial_inject_error(SerialPort port, bool noise = false);
  // A sender is on the port's receive line from now on: it holds the line
  // idle (high) between bytes, as a connected peer does from power-on.
  // serial_send connects it too, at the latest.
  void connect_serial(SerialPort port);

  // --- pulse inputs -----------------------------------------------------
  // A high pulse of `width` starting now, repeated every `period` `count` times.
  void pulse(Pin p, Time width, Time period = 0, std::uint32_t count = 1);

  // --- fault injection --------------------------------------------------
  // Interrupts are numbered as the firmware's headers number them: device
  // lines from 0, system exceptions below 0 (kSysTickIrq, kPendSVIrq,
  // kNmiIrq: the exception number less 16).
  static constexpr int kSysTickIrq = -1, kPendSVIrq = -2, kNmiIrq = -14;
  // The interrupt's handler is not taken for `duration` (as if a longer
  // handler of the same level ran first): a device line, SysTick or PendSV;
  // std::out_of_range for anything else.
  void hold_off_irq(int irq, Time duration);
  // The firmware's next bus access faults.
  void raise_bus_fault();
  // A stray interrupt, as a stray write by some code would make it: a device
  // line is enabled in the NVIC and made pending; SysTick, PendSV and NMI are
  // made pending through the ICSR, as the exceptions they are.
  // std::out_of_range for any other number.
  void raise_stray_irq(int irq);

  // --- firmware state ---------------------------------------------------
  // Reads a firmware variable by name (C linkage), element `index` of an
  // array; the element size comes from the symbol (1, 2 or 4 bytes).
  std::uint32_t read_var(std::string_view name, std::size_t index = 0) const;
  // Writes one element of a variable the firmware writes itself; refuses
  // (std::invalid_argument, saying why) a constant, a function, an element
  // past the end and a value wider than the element, as a debugger that
  // knows the types would.
  void write_var(std::string_view name, std::uint32_t value, std::size_t index = 0);
  bool has_var(std::string_view name) const;
  std::optional<VarInfo> var_info(std::string_view name) const;
  // Reads a peripheral register as the core would (no side effects on
  // registers whose reads have them: a debugger view).
  std::uint32_t peek(std::uint32_t address) const;

  // --- snapshots --------------------------------------------------------
  // The board as it is now; restore() puts it back exactly, so the same
  // stimuli then give the same result, bit for bit. snapshot() throws
  // std::logic_error when the core cannot save its state; restore() throws
  // std::invalid_argument for an empty snapshot or one of another board.
  Snapshot snapshot() const;
  void restore(const Snapshot &s);

  // The chip's models and the core, for tests and tools that look deeper.
  class Chip &chip();
  class Core &core();

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace vboard
