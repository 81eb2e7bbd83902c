// The native core's part of a board snapshot: the firmware fiber's context
// and the used part of its stack, the firmware's writable memory (.data and
// .bss of this board's private copy) and the core's own flags.
//
// The fiber is suspended in its switch to the host whenever the board is
// not running, so its context and stack are a complete picture of where the
// firmware is (main's loop, a handler nested in it, a wait). Putting the
// bytes back into the same stack and the same loaded copy resumes it there:
// every pointer on that stack points into this process, this board and this
// copy of the firmware, which is why a state goes back only into the core
// that saved it.
#include "native_fiber.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace vboard {

namespace {

// The sanitizer build puts guard zones between the firmware's variables and
// between the frames on its stack; copying them in and out must not trip
// it, so the copies go byte by byte past the checks there.
#if defined(VB_ASAN)
__attribute__((no_sanitize("address"))) void raw_copy(void *to, const void *from, std::size_t n) {
  auto *d = static_cast<volatile unsigned char *>(to);
  const auto *s = static_cast<const volatile unsigned char *>(from);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = s[i];
}
#else
void raw_copy(void *to, const void *from, std::size_t n) { std::memcpy(to, from, n); }
#endif

// Frames live on the stack at save time, and their guard zones, differ from
// those live at restore time: the poisoned stretches are kept with the
// bytes and put back as they were.
struct Poisoned {
  std::uintptr_t lo;
  std::size_t size;
};
#if defined(VB_ASAN)
std::vector<Poisoned> poisoned_in(std::uintptr_t lo, std::uintptr_t hi) {
  std::vector<Poisoned> out;
  std::uintptr_t a = lo;
  while (a < hi) {
    void *p = __asan_region_is_poisoned(reinterpret_cast<void *>(a), hi - a);
    if (p == nullptr) break;
    const auto b = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t e = b;
    while (e < hi && __asan_address_is_poisoned(reinterpret_cast<void *>(e)) != 0)
      ++e;
    out.push_back({b, e - b});
    a = e;
  }
  return out;
}
#endif

bool is_state_section(std::string_view name) {
  // Coverage counters and the like live in writable sections of their own:
  // they belong to the fuzzer, not to the firmware, and are left alone.
  if (name == ".data" || name == ".bss") return true;
  if (name.starts_with(".data.rel.ro")) return false;
  return name.starts_with(".data.") || name.starts_with(".bss.");
}

// The instrumented firmware's coverage counters (gcov's `__gcov0.<function>`
// arrays and the rest of its `__gcov` state) sit in .data and .bss among the
// firmware's own variables. They count what ran in this process, across
// snapshots: a restore that put them back would forget every pass run since
// the snapshot, so they are cut out of what is saved and restored, found by
// their names in the symbol table.
template <typename SectionAt>
std::vector<NativeCore::Range> counter_ranges(const unsigned char *bytes, std::size_t size,
                                              const Elf64_Ehdr &eh, SectionAt section,
                                              std::uintptr_t base) {
  std::vector<NativeCore::Range> out;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum)
      continue;
    const Elf64_Shdr names = section(sh.sh_link);
    for (std::size_t at = sh.sh_offset;
         at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size && at + sizeof(Elf64_Sym) <= size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym{};
      std::memcpy(&sym, bytes + at, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_size == 0 ||
          names.sh_offset + sym.st_name >= size)
        continue;
      const char *name = reinterpret_cast<const char *>(bytes + names.sh_offset + sym.st_name);
      if (std::string_view(name, strnlen(name, size - names.sh_offset - sym.st_name))
              .starts_with("__gcov"))
        out.push_back({base + sym.st_value, sym.st_size});
    }
  }
  return out;
}

std::vector<NativeCore::Range> without_counters(std::vector<NativeCore::Range> ranges,
                                                const std::vector<NativeCore::Range> &counters) {
  for (const auto &c : counters) {
    std::vector<NativeCore::Range> kept;
    for (const auto &r : ranges) {
      const std::uintptr_t lo = r.lo, hi = r.lo + r.size, clo = c.lo, chi = c.lo + c.size;
      if (chi <= lo || clo >= hi) {
        kept.push_back(r);
        continue;
      }
      if (clo > lo) kept.push_back({lo, clo - lo});
      if (chi < hi) kept.push_back({chi, hi - chi});
    }
    ranges = std::move(kept);
  }
  return ranges;
}

} // namespace

std::vector<NativeCore::Range> NativeCore::writable_data(const std::string &file, void *handle) {
  link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    throw std::runtime_error("cannot find where the firmware is loaded");
  const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0)
    throw std::runtime_error("the firmware is not an ELF shared object");
  Elf64_Ehdr eh{};
  std::memcpy(&eh, bytes, sizeof eh);
  const auto section = [&](unsigned i) {
    Elf64_Shdr sh{};
    const std::size_t at = eh.e_shoff + static_cast<std::size_t>(i) * eh.e_shentsize;
    if (at + sizeof sh > file.size()) throw std::runtime_error("the firmware's ELF is cut short");
    std::memcpy(&sh, bytes + at, sizeof sh);
    return sh;
  };
  if (eh.e_shstrndx >= eh.e_shnum) throw std::runtime_error("the firmware's ELF has no names");
  const Elf64_Shdr names = section(eh.e_shstrndx);
  std::vector<Range> out;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if ((sh.sh_flags & (SHF_ALLOC | SHF_WRITE)) != (SHF_ALLOC | SHF_WRITE) || sh.sh_size == 0)
      continue;
    if (names.sh_offset + sh.sh_name >= file.size()) continue;
    const char *name = reinterpret_cast<const char *>(bytes + names.sh_offset + sh.sh_name);
    if (!is_state_section(
            std::string_view(name, strnlen(name, file.size() - names.sh_offset - sh.sh_name))))
      continue;
    out.push_back({map->l_addr + sh.sh_addr, sh.sh_size});
  }
  return without_counters(std::move(out),
                          counter_ranges(bytes, file.size(), eh, section, map->l_addr));
}

class NativeCore::State final : public CoreState {
public:
  const NativeCore *owner = nullptr;
  bool started = false;
  Time deadline = 0;
  bool direct = false, fault_pending = false;
  int handlers = 0;
  const void *idle_caller = nullptr;
  ucontext_t context{};
  std::uintptr_t stack_lo = 0; // the saved stack runs from here to the top
  std::vector<unsigned char> stack;
  std::vector<Poisoned> stack_poisoned;
  std::vector<std::vector<unsigned char>> data; // one per range of data_
};

std::shared_ptr<const CoreState> NativeCore::save_state() const {
  auto s = std::make_shared<State>();
  s->owner = this;
  s->started = fiber_->started;
  s->deadline = sched_.limit();
  s->direct = direct_;
  s->fault_pending = fault_pending_;
  s->handlers = handlers_;
  s->idle_caller = idle_caller_;
  if (fiber_->started) {
    s->context = fiber_->firmware;
    const auto base = reinterpret_cast<std::uintptr_t>(fiber_->stack.data());
    const std::uintptr_t top = base + fiber_->stack.size();
    // Below the stack pointer: the switch's own red zone, kept for safety.
    constexpr std::uintptr_t kBelow = 256;
    const auto sp = static_cast<std::uintptr_t>(s->context.uc_mcontext.gregs[REG_RSP]);
    s->stack_lo = sp - kBelow > base && sp < top ? sp - kBelow : base;
    s->stack.resize(top - s->stack_lo);
    raw_copy(s->stack.data(), reinterpret_cast<const void *>(s->stack_lo), s->stack.size());
#if defined(VB_ASAN)
    s->stack_poisoned = poisoned_in(s->stack_lo, top);
#endif
  }
  s->data.reserve(data_.size());
  for (const Range &r : data_) {
    std::vector<unsigned char> bytes(r.size);
    raw_copy(bytes.data(), reinterpret_cast<const void *>(r.lo), r.size);
    s->data.push_back(std::move(bytes));
  }
  return s;
}

void NativeCore::restore_state(const CoreState &state) {
  const auto *s = dynamic_cast<const State *>(&state);
  if (s == nullptr || s->owner != this)
    throw std::invalid_argument("a core state goes back only into the core that saved it");
  for (std::size_t i = 0; i < data_.size(); ++i)
    raw_copy(reinterpret_cast<void *>(data_[i].lo), s->data[i].data(), data_[i].size);
  fiber_->started = s->started;
#if defined(VB_ASAN)
  if (!s->started) __asan_unpoison_memory_region(fiber_->stack.data(), fiber_->stack.size());
#endif
  if (s->started) {
    const auto top = reinterpret_cast<std::uintptr_t>(fiber_->stack.data()) + fiber_->stack.size();
#if defined(VB_ASAN)
    __asan_unpoison_memory_region(reinterpret_cast<void *>(s->stack_lo), top - s->stack_lo);
#endif
    raw_copy(reinterpret_cast<void *>(s->stack_lo), s->stack.data(), s->stack.size());
#if defined(VB_ASAN)
    for (const Poisoned &p : s->stack_poisoned)
      __asan_poison_memory_region(reinterpret_cast<void *>(p.lo), p.size);
#endif
    (void)top;
    // The context's pointer to its own floating-point area points into the
    // same member it is copied back into.
    fiber_->firmware = s->context;
  }
  direct_ = s->direct;
  fault_pending_ = s->fault_pending;
  handlers_ = s->handlers;
  idle_caller_ = s->idle_caller;
  // The clock tree and the queue came back before the core: step and horizon
  // follow them, and whatever was pending is looked at again.
  retime();
  sched_.set_limit(s->deadline);
  sched_.call_attention();
}

} // namespace vboard
