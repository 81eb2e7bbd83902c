// The emulated core as the board sees it: a thin face over its inside
// (core_impl.h), and the stop loop the core is in.
#include "core_impl.h"

#include <cstring>
#include <stdexcept>

namespace vboard {

// ====================================================================== state

RunState EmulatedCore::Impl::state() const {
  // Lockup is tested before the ranges, so a locked-up core reports the HardFault stop wherever
  // pc_ stands.
  if (lockup_) return RunState::hardfault_handler;
  // Each range is half-open: with lo 0x100 and hi 0x110, a pc_ of 0x10E matches and 0x110 does
  // not. Where ranges overlap, the earlier entry wins.
  for (const StopRange &s : stops_)
    if (pc_ >= s.lo && pc_ < s.hi) return s.state;
  return RunState::running;
}

// ====================================================================== EmulatedCore

EmulatedCore::EmulatedCore(Chip &chip, const std::string &elf_path)
    : impl_(std::make_unique<Impl>(chip, elf_path)) {}
// Defaulted here because unique_ptr can destroy Impl only where core_impl.h has made the type
// complete.
EmulatedCore::~EmulatedCore() = default;

void EmulatedCore::run_until(Time t) { impl_->run_until(t); }
RunState EmulatedCore::state() const { return impl_->state(); }

std::optional<Symbol> EmulatedCore::symbol(std::string_view name) const {
  const auto s = impl_->image_.symbol(name);
  if (!s) return std::nullopt;
  // The function flag is tested first, so it wins over writable; a symbol with neither flag is a
  // constant.
  const SymbolKind kind = s->function   ? SymbolKind::function
                          : s->writable ? SymbolKind::variable
                                        : SymbolKind::constant;
  return Symbol{s->address, s->size, kind};
}

std::uint32_t EmulatedCore::read_memory(std::uint64_t address, unsigned size) const {
  std::uint32_t v = 0; // little-endian host, as the chip
  // The size test must come first, since v has room for four bytes only. A shorter read leaves the
  // upper bytes zero: bytes 34 12 read with size 2 give 0x1234.
  if (size > 4 || !impl_->load(address, &v, size))
    throw std::out_of_range("no memory at that address on the emulated core");
  return v;
}

void EmulatedCore::write_memory(std::uint64_t address, std::uint32_t value, unsigned size) {
  if (size > 4) throw std::out_of_range("writes are 1, 2 or 4 bytes");
  // Flash takes its own path through write_flash; a null from flash_at sends the write to store,
  // and the caller gets an exception only if that refuses too.
  if (std::uint8_t *p = impl_->flash_at(address, size))
    impl_->write_flash(p, value, size);
  else if (!impl_->store(address, &value, size))
    throw std::out_of_range("no memory at that address on the emulated core");
}

void EmulatedCore::inject_bus_fault() { impl_->inject_bus_fault(); }
std::shared_ptr<const CoreState> EmulatedCore::save_state() const { return impl_->save_state(); }
void EmulatedCore::restore_state(const CoreState &state) { impl_->restore_state(state); }
// The reference is to the live counters inside impl_: it changes as the core runs and dies with
// it.
const EmulatedStats &EmulatedCore::stats() const { return impl_->stats_; }
const ElfImage &EmulatedCore::image() const { return impl_->image_; }
std::uint32_t EmulatedCore::pc() const { return impl_->pc_; }
void EmulatedCore::set_observer(EmulatedObserver *observer) { impl_->observer_ = observer; }

std::unique_ptr<Core> make_emulated_core(Chip &chip, const std::string &elf_path) {
  return std::make_unique<EmulatedCore>(chip, elf_path);
}

} // namespace vboard
