// The reference back-end behind the face (../reference_backend.h): each call
// goes to the Unicorn-based inside (core_impl.h). Linking this library
// registers it, so a test build can ask for it by name
// (`EmulatedEngine::reference`, `VBOARD_ENGINE=reference`).
#include "../reference_backend.h"
#include "core_impl.h"

namespace vboard {

namespace {

// Adapts the Unicorn-based core to the interface that the emulated core's face calls. Each object
// holds one core by value, and nearly every call goes straight to it, so run state, statistics and
// debugger state live there and not here. Only a memory write does more: it marks a halted block
// as disturbed, then chooses between flash and RAM. The factory below is registered during static
// initialisation and builds one back-end for a chip and an ELF path.
class UnicornBackend final : public EmulatedCore::Reference {
public:
  UnicornBackend(Chip &chip, const std::string &elf_path) : impl_(chip, elf_path) {}

  void run_until(Time t) override { impl_.run_until(t); }
  RunState state() const override { return impl_.state(); }
  bool load(std::uint64_t addr, void *out, std::uint32_t len) const override {
    return impl_.load(addr, out, len);
  }
  bool write_memory(std::uint64_t addr, std::uint32_t value, unsigned size) override {
    // Must come before the write: a core halted inside a block may otherwise resume as if nothing
    // had changed.
    impl_.touched();
    // Flash is tried first because changing it also means decoding the code there again, which
    // write_flash does.
    if (std::uint8_t *p = impl_.flash_at(addr, size)) {
      impl_.write_flash(p, value, size);
      return true;
    }
    // Passes the value's own bytes, so size must not exceed 4.
    return impl_.store(addr, &value, size);
  }
  void inject_bus_fault() override { impl_.inject_bus_fault(); }
  std::shared_ptr<const CoreState> save_state() const override { return impl_.save_state(); }
  void restore_state(const CoreState &state) override { impl_.restore_state(state); }
  const EmulatedStats &stats() const override { return impl_.stats_; }
  const ElfImage &image() const override { return impl_.image_; }
  std::uint32_t pc() const override { return impl_.pc_; }
  void set_observer(EmulatedObserver *observer) override { impl_.observer_ = observer; }
  // Scheduler time: cycles still gathered in acc_ are missing until apply() hands them over.
  Time now() const override { return impl_.chip_.sched.now(); }

  bool read_register(unsigned n, std::uint32_t &value) override {
    return impl_.debug_read_register(n, value);
  }
  bool write_register(unsigned n, std::uint32_t value) override {
    return impl_.debug_write_register(n, value);
  }
  bool read_bytes(std::uint32_t addr, std::span<std::uint8_t> out) const override {
    return impl_.debug_read(addr, out);
  }
  bool write_bytes(std::uint32_t addr, std::span<const std::uint8_t> in) override {
    return impl_.debug_write(addr, in);
  }
  bool set_breakpoint(std::uint32_t addr, bool on) override {
    return impl_.set_breakpoint(addr, on);
  }
  bool set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind, bool on) override {
    return impl_.set_watchpoint(addr, len, kind, on);
  }
  DebugStop resume(Time deadline, bool step) override { return impl_.debug_resume(deadline, step); }
  // Unlike stats().instructions, this counts a partly run block: 100 charged plus 3 done inside
  // gives 103.
  std::uint64_t retired() const override { return impl_.retired(); }
  DebugStop run_to_count(std::uint64_t count, Time deadline) override {
    return impl_.debug_run_to(count, deadline);
  }
  void reset() override { impl_.debug_reset(); }

private:
  // Keeps a reference to the chip, which must outlive this object.
  EmulatedCore::Impl impl_;
};

std::unique_ptr<EmulatedCore::Reference> make_unicorn_backend(Chip &chip,
                                                              const std::string &elf_path) {
  return std::make_unique<UnicornBackend>(chip, elf_path);
}

// Linked in (as object files, so nothing drops it), this registers the
// reference before main runs.
[[maybe_unused]] const bool registered = (register_reference_backend(&make_unicorn_backend), true);

} // namespace

} // namespace vboard
