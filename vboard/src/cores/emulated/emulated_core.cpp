// The emulated core as the board sees it: a thin face over its back-end,
// the engine of our own (own/). The reference back-end on Unicorn
// (reference/, reference_backend.h) is there only where a test build has
// linked it, and only when asked for by name.
#include "own/own_core.h"
#include "reference_backend.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vboard {

// ====================================================================== the reference

namespace {
// Stays null until register_reference_backend is called, and the constructor takes null to mean
// that no reference back-end is there. It is a plain pointer without a lock, so it must be set
// before another thread makes a core.
ReferenceFactory g_reference = nullptr; // constant-initialised: set before main by its library
} // namespace

// The last call wins. Cores already made are not affected, because the constructor calls the
// factory once and keeps only its result.
void register_reference_backend(ReferenceFactory factory) { g_reference = factory; }
ReferenceFactory reference_backend() { return g_reference; }

// ====================================================================== EmulatedCore

EmulatedEngine EmulatedCore::resolve(EmulatedEngine engine) {
  // An explicit choice wins over the environment. The variable is read anew on each call that gets
  // here with EmulatedEngine::environment, so changing it affects cores made later.
  if (engine != EmulatedEngine::environment) return engine;
  const char *v = std::getenv("VBOARD_ENGINE");
  // Unset and empty both select the default. The null test has to come first: neither `*v` nor a
  // string_view may be given a null pointer.
  if (v == nullptr || *v == '\0' || std::string_view(v) == "own") return EmulatedEngine::own;
  if (std::string_view(v) == "reference") return EmulatedEngine::reference;
  // The match is exact, case included, so `Own` ends here too. A misspelt name stops the program
  // instead of quietly running the default engine.
  throw std::invalid_argument(std::string("VBOARD_ENGINE=") + v +
                              ": expected `own` or `reference`");
}

// Fills either own_ or ref_, not both. The methods below test own_ alone and otherwise dereference
// ref_, so a registered factory must not return null.
EmulatedCore::EmulatedCore(Chip &chip, const std::string &elf_path, EmulatedEngine engine) {
  if (resolve(engine) == EmulatedEngine::own) {
    own_ = std::make_unique<Own>(chip, elf_path);
    return;
  }
  // The reference was asked for but nobody registered it; without this test the call below would
  // go through a null function pointer.
  if (g_reference == nullptr)
    throw std::invalid_argument(
        "the reference emulated core (Unicorn, VBOARD_ENGINE=reference) is only in the test "
        "builds (vboard_tests, handler_cost, engine_bench); this program runs the engine of "
        "our own: unset VBOARD_ENGINE or set it to `own`");
  ref_ = g_reference(chip, elf_path);
}
// Defaulted here and not in the class, because destroying own_ needs Own as a complete type, which
// this file has.
EmulatedCore::~EmulatedCore() = default;

// Each call goes to the back-end the core was made with.
void EmulatedCore::run_until(Time t) {
  if (own_)
    own_->run_until(t);
  else
    ref_->run_until(t);
}
RunState EmulatedCore::state() const { return own_ ? own_->state() : ref_->state(); }

std::optional<Symbol> EmulatedCore::symbol(std::string_view name) const {
  const auto s = image().symbol(name);
  if (!s) return std::nullopt;
  // Function is tested first, so the writable flag only decides between variable and constant for
  // symbols that are not functions.
  const SymbolKind kind = s->function   ? SymbolKind::function
                          : s->writable ? SymbolKind::variable
                                        : SymbolKind::constant;
  return Symbol{s->address, s->size, kind};
}

// The bytes are loaded to the start of a zeroed word, so the result is zero-extended: a 1-byte
// read of 0x80 returns 0x00000080. Failure is an exception, not a value.
std::uint32_t EmulatedCore::read_memory(std::uint64_t address, unsigned size) const {
  std::uint32_t v = 0; // little-endian host, as the chip
  // The size test comes first because more than 4 bytes would overrun v. The range test keeps the
  // cast from folding a high address onto a low one: 0x120000000 would otherwise read 0x20000000.
  const bool ok = size <= 4 && (own_ ? address <= 0xFFFFFFFFU &&
                                           own_->load(static_cast<std::uint32_t>(address), &v, size)
                                     : ref_->load(address, &v, size));
  if (!ok) throw std::out_of_range("no memory at that address on the emulated core");
  return v;
}

void EmulatedCore::write_memory(std::uint64_t address, std::uint32_t value, unsigned size) {
  if (size > 4) throw std::out_of_range("writes are 1, 2 or 4 bytes");
  // On a little-endian host the first `size` bytes of value are its low ones: 0x11223344 with size
  // 2 stores 0x44, then 0x33. The range test guards the cast as in read_memory.
  const bool ok = own_ ? address <= 0xFFFFFFFFU &&
                             own_->store(static_cast<std::uint32_t>(address), &value, size)
                       : ref_->write_memory(address, value, size);
  if (!ok) throw std::out_of_range("no memory at that address on the emulated core");
}

void EmulatedCore::inject_bus_fault() {
  if (own_)
    own_->inject_bus_fault();
  else
    ref_->inject_bus_fault();
}
std::shared_ptr<const CoreState> EmulatedCore::save_state() const {
  return own_ ? own_->save_state() : ref_->save_state();
}
void EmulatedCore::restore_state(const CoreState &state) {
  if (own_)
    own_->restore_state(state);
  else
    ref_->restore_state(state);
}
const EmulatedStats &EmulatedCore::stats() const { return own_ ? own_->stats() : ref_->stats(); }
// For the engine of our own this is a member of the back-end, so the reference is good only while
// this core lives.
const ElfImage &EmulatedCore::image() const { return own_ ? own_->image_ : ref_->image(); }
std::uint32_t EmulatedCore::pc() const { return own_ ? own_->pc() : ref_->pc(); }
// One observer at a time: a new one replaces the last. Only the pointer is stored, so the caller
// keeps the object alive while it is set.
void EmulatedCore::set_observer(EmulatedObserver *observer) {
  if (own_)
    own_->observer_ = observer;
  else
    ref_->set_observer(observer);
}

// ====================================================================== debugging

Time EmulatedCore::now() const { return own_ ? own_->chip_.sched.now() : ref_->now(); }
bool EmulatedCore::read_register(unsigned n, std::uint32_t &value) const {
  return own_ ? own_->debug_read_register(n, value) : ref_->read_register(n, value);
}
bool EmulatedCore::write_register(unsigned n, std::uint32_t value) {
  return own_ ? own_->debug_write_register(n, value) : ref_->write_register(n, value);
}
// Unlike read_memory, this reports through its result instead of throwing, and a 32-bit address
// needs no range test before it is passed on.
bool EmulatedCore::read_bytes(std::uint32_t address, std::span<std::uint8_t> out) const {
  return own_ ? own_->debug_read(address, out) : ref_->read_bytes(address, out);
}
bool EmulatedCore::write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) {
  return own_ ? own_->debug_write(address, in) : ref_->write_bytes(address, in);
}
// Inserting and removing are one back-end call, here and for watchpoints; the last argument is
// true to set and false to clear.
bool EmulatedCore::insert_breakpoint(std::uint32_t address) {
  return own_ ? own_->set_breakpoint(address, true) : ref_->set_breakpoint(address, true);
}
bool EmulatedCore::remove_breakpoint(std::uint32_t address) {
  return own_ ? own_->set_breakpoint(address, false) : ref_->set_breakpoint(address, false);
}
bool EmulatedCore::insert_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return own_ ? own_->set_watchpoint(address, length, kind, true)
              : ref_->set_watchpoint(address, length, kind, true);
}
bool EmulatedCore::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return own_ ? own_->set_watchpoint(address, length, kind, false)
              : ref_->set_watchpoint(address, length, kind, false);
}
DebugStop EmulatedCore::resume(Time deadline, bool step) {
  return own_ ? own_->debug_resume(deadline, step) : ref_->resume(deadline, step);
}
void EmulatedCore::reset() {
  if (own_)
    own_->debug_reset();
  else
    ref_->reset();
}
std::uint64_t EmulatedCore::retired() const {
  return own_ ? own_->stats().instructions : ref_->retired();
}
DebugStop EmulatedCore::run_to_count(std::uint64_t count, Time deadline) {
  return own_ ? own_->debug_run_to(count, deadline) : ref_->run_to_count(count, deadline);
}

// ====================================================================== the board's factory

std::unique_ptr<Core> make_emulated_core(Chip &chip, const std::string &elf_path,
                                         EmulatedEngine engine) {
  // The engine is passed on unresolved, so the constructor reads the environment, and its
  // exceptions for an unknown name or an absent reference back-end come out of this call.
  return std::make_unique<EmulatedCore>(chip, elf_path, engine);
}

} // namespace vboard
