// A core runs the firmware against the chip's models. The native core calls
// the firmware compiled for the PC; the emulated core executes the image.
#pragma once

#include "vboard/board.h"
#include "vboard/time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vboard {

class Chip;

// The loops the firmware stops in for good, by function, and what each stop
// is called. Both cores name a stop by the function its loop lies in.
struct StopHandler {
  const char *name;
  RunState state;
};
inline constexpr StopHandler kStopHandlers[] = {
    {"Error_Handler", RunState::error_handler},
    {"HardFault_Handler", RunState::hardfault_handler},
    {"Default_Handler", RunState::default_handler},
    {"NMI_Handler", RunState::nmi_handler},
    {"MemManage_Handler", RunState::other_stop},
    {"BusFault_Handler", RunState::other_stop},
    {"UsageFault_Handler", RunState::other_stop},
};

struct Symbol {
  std::uint64_t address = 0; // in the core's own address space
  std::uint64_t size = 0;
  SymbolKind kind = SymbolKind::variable;
};

// What a core holds of its own (registers, stacks, the firmware's writable
// memory), saved so that the same core can be put back exactly there later
// in the same process. Opaque to the board.
class CoreState {
public:
  virtual ~CoreState() = default;
};

class Core {
public:
  virtual ~Core() = default;
  // Starts the firmware from reset and runs it until `t` (or until it
  // stops in a loop it can never leave, with time then moved on to `t`).
  virtual void run_until(Time t) = 0;
  virtual RunState state() const = 0;
  virtual std::optional<Symbol> symbol(std::string_view name) const = 0;
  virtual std::uint32_t read_memory(std::uint64_t address, unsigned size) const = 0;
  virtual void write_memory(std::uint64_t address, std::uint32_t value, unsigned size) = 0;
  // A bus fault at the next access the firmware makes.
  virtual void inject_bus_fault() = 0;
  // The core's part of a board snapshot; restore() takes only what this
  // same core saved. nullptr: this core cannot be saved (yet).
  virtual std::shared_ptr<const CoreState> save_state() const { return nullptr; }
  virtual void restore_state(const CoreState & /*state*/) {}
};

} // namespace vboard
