#include "vboard/native_core.h"

#include "native_fiber.h"
#include "vboard/chip.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vboard {

namespace {

// The same layout as the firmware's hook table (platform_port.h).
struct PortOps {
  void *ctx;
  void (*idle)(void *, const void *);
  void (*set_primask)(void *, std::uint32_t);
  std::uint32_t (*get_primask)(void *);
};

// Loads a private copy of the shared object: the loader hands back an object
// it already has when the path or the file is the same, so each board gets
// its own anonymous file. The file stays open (`fd`) while the copy is
// loaded: the loader knows the copy by its /proc/<pid>/fd path, and a board
// made while this one lives must not get the same descriptor number and so
// be handed this board's copy, mid-run. The path names this process rather
// than /proc/self: a debugger, a profiler or valgrind opens the paths of the
// loaded objects in its own process, where /proc/self/fd/N is one of its own
// descriptors (a terminal, a pipe), and would hang there or find nothing.
void *load_private_copy(const std::string &path, int &fd_out, std::string &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read firmware " + path);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const int fd = memfd_create("firmware", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot copy firmware");
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string fd_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  void *h = dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    ::close(fd);
    throw std::runtime_error(std::string("cannot load firmware: ") + dlerror());
  }
  fd_out = fd;
  return h;
}

} // namespace

namespace {
thread_local NativeCore::Fiber *starting_fiber = nullptr;
thread_local void (*starting_entry)() = nullptr;

void fiber_main() {
#if defined(VB_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &starting_fiber->host_bottom,
                                  &starting_fiber->host_size);
#endif
  starting_entry(); // Reset_Handler never returns
  for (;;) {
  }
}
} // namespace

NativeCore::NativeCore(Chip &chip, const std::string &shared_object)
    : chip_(chip), sched_(chip.sched), fiber_(std::make_unique<Fiber>()) {
  std::string bytes;
  dl_ = load_private_copy(shared_object, fd_, bytes);
  auto *port = static_cast<PortOps *>(dlsym(dl_, "vb_port"));
  void *blocks = dlsym(dl_, "vb_blocks");
  vectors_ = static_cast<const std::uintptr_t *>(dlsym(dl_, "g_pfnVectors"));
  if (port == nullptr || blocks == nullptr || vectors_ == nullptr ||
      dlsym(dl_, "Reset_Handler") == nullptr) {
    dlclose(dl_);
    ::close(fd_);
    throw std::runtime_error("firmware " + shared_object +
                             " lacks vb_port, vb_blocks, g_pfnVectors or Reset_Handler");
  }
  *port = PortOps{this, &hook_idle, &hook_set_primask, &hook_get_primask};
  wire_blocks(blocks);
  retime();
  chip_.rcc.on_change([this] { retime(); });
  resolve_stops();
  data_ = writable_data(bytes, dl_);
}

NativeCore::~NativeCore() {
  if (dl_ != nullptr) dlclose(dl_);
  if (fd_ >= 0) ::close(fd_);
}

void NativeCore::resolve_stops() {
  for (const auto &[name, st] : kStopHandlers) {
    void *addr = dlsym(dl_, name);
    if (addr == nullptr) continue;
    Dl_info info{};
    ElfW(Sym) *sym = nullptr;
    if (dladdr1(addr, &info, reinterpret_cast<void **>(&sym), RTLD_DL_SYMENT) == 0 ||
        sym == nullptr)
      continue;
    const auto lo = reinterpret_cast<std::uintptr_t>(addr);
    stops_.push_back({lo, lo + sym->st_size, st});
  }
}

RunState NativeCore::state() const {
  const auto pc = reinterpret_cast<std::uintptr_t>(idle_caller_);
  for (const auto &r : stops_)
    if (pc >= r.lo && pc < r.hi) return r.state;
  return RunState::running;
}

std::optional<Symbol> NativeCore::symbol(std::string_view name) const {
  const std::string n(name);
  void *addr = dlsym(dl_, n.c_str());
  if (addr == nullptr) return std::nullopt;
  Dl_info info{};
  ElfW(Sym) *sym = nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(addr);
  if (dladdr1(addr, &info, reinterpret_cast<void **>(&sym), RTLD_DL_SYMENT) == 0 || sym == nullptr)
    return Symbol{at, 0, SymbolKind::constant}; // nothing says it may be written
  const auto type = ELF64_ST_TYPE(sym->st_info);
  if (type == STT_FUNC || type == STT_GNU_IFUNC)
    return Symbol{at, sym->st_size, SymbolKind::function};
  // Writable is what lies wholly in the firmware's data and bss: a constant
  // sits in pages the loader mapped read-only, and a store there kills the
  // process.
  const std::uint64_t size = std::max<std::uint64_t>(sym->st_size, 1);
  for (const auto &r : data_)
    if (at >= r.lo && at + size <= r.lo + r.size) return Symbol{at, sym->st_size};
  return Symbol{at, sym->st_size, SymbolKind::constant};
}

// The board reads and writes the firmware's memory as a debugger does:
// anywhere, the sanitizer's guard zones between variables included (a test
// that looks beside a buffer must not trip the sanitizer itself).
namespace {
__attribute__((no_sanitize("address"))) std::uint32_t debugger_load(std::uintptr_t a,
                                                                    unsigned size) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i)
    v |= static_cast<std::uint32_t>(*reinterpret_cast<const volatile std::uint8_t *>(a + i))
         << (8U * i);
  return v;
}
__attribute__((no_sanitize("address"))) void debugger_store(std::uintptr_t a, std::uint32_t value,
                                                            unsigned size) {
  for (unsigned i = 0; i < size; ++i)
    *reinterpret_cast<volatile std::uint8_t *>(a + i) =
        static_cast<std::uint8_t>(value >> (8U * i));
}
} // namespace

std::uint32_t NativeCore::read_memory(std::uint64_t address, unsigned size) const {
  return debugger_load(static_cast<std::uintptr_t>(address), size == 1 || size == 2 ? size : 4);
}

void NativeCore::write_memory(std::uint64_t address, std::uint32_t value, unsigned size) {
  debugger_store(static_cast<std::uintptr_t>(address), value, size == 1 || size == 2 ? size : 4);
}

void NativeCore::run_until(Time t) {
  sched_.set_limit(t);
  if (!fiber_->started) {
    fiber_->started = true;
    getcontext(&fiber_->firmware);
    fiber_->firmware.uc_stack.ss_sp = fiber_->stack.data();
    fiber_->firmware.uc_stack.ss_size = fiber_->stack.size();
    fiber_->firmware.uc_link = nullptr;
    starting_fiber = fiber_.get();
    starting_entry = reinterpret_cast<void (*)()>(dlsym(dl_, "Reset_Handler"));
    makecontext(&fiber_->firmware, &fiber_main, 0);
  }
  if (sched_.now() < sched_.limit()) fiber_->to_firmware();
}

// ------------------------------------------------------------------ hooks

void NativeCore::maybe_yield() {
  if (sched_.now() >= sched_.limit()) fiber_->to_host();
}

void NativeCore::retime() {
  const Time period = chip_.rcc.hclk_period();
  thread_step_ = kAccessCycles * period;
  handler_step_ = kHandlerAccessCycles * period;
  entry_time_ = kEntryCycles * period;
  return_time_ = kReturnCycles * period;
  idle_min_ = kIdleMinCycles * period;
  set_step();
}

// Something is due at or before `t`: an event, a pending exception or fault,
// or the end of the run. In a direct call time stands still and nothing is
// taken; what is due stays due.
void NativeCore::attend(Time t) {
  if (direct_) return;
  idle_caller_ = nullptr; // the firmware has left any waiting loop
  sched_.clear_attention();
  sched_.advance_to(t);
  if (fault_pending_) bus_fault();
  take_exceptions();
  maybe_yield();
}

void NativeCore::take_exceptions() {
  Scs &scs = chip_.scs;
  for (int e = scs.exception_to_take(); e != 0; e = scs.exception_to_take()) {
    // Taken now: the handler's accesses need not look again unless something
    // new is pended (a fault still due keeps its call).
    if (!fault_pending_) sched_.clear_attention();
    scs.activate(e);
    advance_by(entry_time_);
    const auto handler = reinterpret_cast<void (*)()>(vectors_[e]);
    if (handler == nullptr) {
      // A vector of 0 sends the core to an address with no code: it faults.
      scs.deactivate(e);
      bus_fault();
      continue;
    }
    ++handlers_;
    step_ = handler_step_; // never in a direct call: nothing is taken there
    handler();
    --handlers_;
    set_step();
    idle_caller_ = nullptr; // the handler ran: the core is out of any waiting loop
    advance_by(return_time_);
    scs.deactivate(e);
  }
}

void NativeCore::bus_fault() {
  fault_pending_ = false;
  // Memory-management, bus and usage faults are disabled in SHCSR on this
  // system, so every fault escalates to HardFault.
  chip_.scs.set_pending(exc::kHardFault);
  take_exceptions();
}

void NativeCore::hook_idle(void *ctx, const void *caller) {
  auto &self = *static_cast<NativeCore *>(ctx);
  if (self.direct_) return;
  self.idle_caller_ = caller;
  // Nothing the loop looks at can change before the next event: go there.
  Scheduler &s = self.sched_;
  s.clear_attention();
  const Time min_step = s.now() + self.idle_min_;
  Time target = s.next();
  if (target < min_step) target = min_step;
  const Time end = s.limit();
  if (target > end) target = end > s.now() ? end : min_step;
  s.advance_to(target);
  if (self.fault_pending_) self.bus_fault();
  self.take_exceptions();
  self.maybe_yield();
}

void NativeCore::hook_set_primask(void *ctx, std::uint32_t masked) {
  auto &self = *static_cast<NativeCore *>(ctx);
  self.chip_.scs.set_primask(masked != 0);
  if (masked == 0 && !self.direct_) self.take_exceptions();
}

std::uint32_t NativeCore::hook_get_primask(void *ctx) {
  return static_cast<NativeCore *>(ctx)->chip_.scs.primask() ? 1U : 0U;
}

} // namespace vboard
