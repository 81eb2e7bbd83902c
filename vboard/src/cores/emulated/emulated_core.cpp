// The emulated core as the board sees it: a thin face over its inside
// (core_impl.h), and the stop loop the core is in.
#include "core_impl.h"
#include "own/own_core.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vboard {

// ====================================================================== state

RunState EmulatedCore::Impl::state() const {
  if (lockup_) return RunState::hardfault_handler;
  for (const StopRange &s : stops_)
    if (pc_ >= s.lo && pc_ < s.hi) return s.state;
  return RunState::running;
}

// ====================================================================== EmulatedCore

// Each call goes to the back-end the core was made with: the engine of our
// own (own/) or the reference (Unicorn, this folder).
EmulatedEngine EmulatedCore::resolve(EmulatedEngine engine) {
  if (engine != EmulatedEngine::environment) return engine;
  const char *v = std::getenv("VBOARD_ENGINE");
  if (v == nullptr || *v == '\0' || std::string_view(v) == "reference")
    return EmulatedEngine::reference;
  if (std::string_view(v) == "own") return EmulatedEngine::own;
  throw std::invalid_argument(std::string("VBOARD_ENGINE=") + v +
                              ": expected `own` or `reference`");
}

EmulatedCore::EmulatedCore(Chip &chip, const std::string &elf_path, EmulatedEngine engine) {
  if (resolve(engine) == EmulatedEngine::own)
    own_ = std::make_unique<Own>(chip, elf_path);
  else
    impl_ = std::make_unique<Impl>(chip, elf_path);
}
EmulatedCore::~EmulatedCore() = default;

void EmulatedCore::run_until(Time t) {
  if (own_)
    own_->run_until(t);
  else
    impl_->run_until(t);
}
RunState EmulatedCore::state() const { return own_ ? own_->state() : impl_->state(); }

std::optional<Symbol> EmulatedCore::symbol(std::string_view name) const {
  const auto s = image().symbol(name);
  if (!s) return std::nullopt;
  const SymbolKind kind = s->function   ? SymbolKind::function
                          : s->writable ? SymbolKind::variable
                                        : SymbolKind::constant;
  return Symbol{s->address, s->size, kind};
}

std::uint32_t EmulatedCore::read_memory(std::uint64_t address, unsigned size) const {
  std::uint32_t v = 0; // little-endian host, as the chip
  const bool ok = size <= 4 && (own_ ? address <= 0xFFFFFFFFU &&
                                           own_->load(static_cast<std::uint32_t>(address), &v, size)
                                     : impl_->load(address, &v, size));
  if (!ok) throw std::out_of_range("no memory at that address on the emulated core");
  return v;
}

void EmulatedCore::write_memory(std::uint64_t address, std::uint32_t value, unsigned size) {
  if (size > 4) throw std::out_of_range("writes are 1, 2 or 4 bytes");
  if (own_) {
    if (address > 0xFFFFFFFFU || !own_->store(static_cast<std::uint32_t>(address), &value, size))
      throw std::out_of_range("no memory at that address on the emulated core");
    return;
  }
  impl_->touched();
  if (std::uint8_t *p = impl_->flash_at(address, size))
    impl_->write_flash(p, value, size);
  else if (!impl_->store(address, &value, size))
    throw std::out_of_range("no memory at that address on the emulated core");
}

void EmulatedCore::inject_bus_fault() {
  if (own_)
    own_->inject_bus_fault();
  else
    impl_->inject_bus_fault();
}
std::shared_ptr<const CoreState> EmulatedCore::save_state() const {
  return own_ ? own_->save_state() : impl_->save_state();
}
void EmulatedCore::restore_state(const CoreState &state) {
  if (own_)
    own_->restore_state(state);
  else
    impl_->restore_state(state);
}
const EmulatedStats &EmulatedCore::stats() const { return own_ ? own_->stats() : impl_->stats_; }
const ElfImage &EmulatedCore::image() const { return own_ ? own_->image_ : impl_->image_; }
std::uint32_t EmulatedCore::pc() const { return own_ ? own_->pc() : impl_->pc_; }
void EmulatedCore::set_observer(EmulatedObserver *observer) {
  if (own_)
    own_->observer_ = observer;
  else
    impl_->observer_ = observer;
}

std::unique_ptr<Core> make_emulated_core(Chip &chip, const std::string &elf_path,
                                         EmulatedEngine engine) {
  return std::make_unique<EmulatedCore>(chip, elf_path, engine);
}

} // namespace vboard
