// The emulated core's reference back-end, on Unicorn, as the face sees it.
// The engine of our own (own/) is what the core runs; the reference is kept
// as the fixture the tests hold the engine against, and only test builds
// link it (the library `vboard_reference`, files under reference/). That
// library registers its factory when it is linked; without it the core
// refuses the reference with a message that says where it lives.
//
// Every call here is one call of the face (a run, a register, a snapshot),
// never one per instruction: the reference's own hot path is inside it.
#pragma once

#include "vboard/emulated_core.h"

#include <memory>
#include <span>
#include <string>

namespace vboard {

class EmulatedCore::Reference {
public:
  virtual ~Reference() = default;

  virtual void run_until(Time t) = 0;
  virtual RunState state() const = 0;
  // Memory as the core sees it (flash and RAM); false where nothing is.
  virtual bool load(std::uint64_t addr, void *out, std::uint32_t len) const = 0;
  // A write by the board or a debugger into flash or RAM.
  virtual bool write_memory(std::uint64_t addr, std::uint32_t value, unsigned size) = 0;
  virtual void inject_bus_fault() = 0;
  virtual std::shared_ptr<const CoreState> save_state() const = 0;
  virtual void restore_state(const CoreState &state) = 0;
  virtual const EmulatedStats &stats() const = 0;
  virtual const ElfImage &image() const = 0;
  virtual std::uint32_t pc() const = 0;
  virtual void set_observer(EmulatedObserver *observer) = 0;
  virtual Time now() const = 0;

  // The debugger's view and control (vboard/debug.h).
  virtual bool read_register(unsigned n, std::uint32_t &value) = 0;
  virtual bool write_register(unsigned n, std::uint32_t value) = 0;
  virtual bool read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const = 0;
  virtual bool write_bytes(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;
  virtual bool set_breakpoint(std::uint32_t addr, bool on) = 0;
  virtual bool set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind, bool on) = 0;
  virtual DebugStop resume(Time deadline, bool step) = 0;
  virtual std::uint64_t retired() const = 0;
  virtual DebugStop run_to_count(std::uint64_t count, Time deadline) = 0;
  virtual void reset() = 0;
};

// Makes the reference back-end for a chip and an image.
using ReferenceFactory = std::unique_ptr<EmulatedCore::Reference> (*)(Chip &chip,
                                                                      const std::string &elf_path);

// Called once by the reference library as the program starts (a static
// registrar in reference/backend.cpp); nullptr until then.
void register_reference_backend(ReferenceFactory factory);
ReferenceFactory reference_backend();

} // namespace vboard
