// A toy core for the gdb server's tests: 256 bytes of "flash" at 0x08000000
// that it walks two bytes (one instruction) per microsecond, wrapping
// around, 256 bytes of RAM at 0x20000000, and a store to kStoreTarget each
// time it passes kStoreAt. It can be told to stop in a fault handler.
#pragma once

#include "vboard/debug.h"

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace gdbserver::testing {

// Simulates a minimal debuggable core in which no instruction is ever decoded: resume() moves the
// pc through flash, and time and the retired count advance with it. Its state is public, so a test
// can preset registers or a fault time and inspect the result afterwards. Debugger writes land in
// the same registers and memory that resume() uses, so a changed pc redirects the walk.
// run_to_count() is built on single steps of resume().
class FakeCore final : public vboard::Debuggable {
public:
  static constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kSize = 0x100;
  static constexpr std::uint32_t kStoreAt = 0x08000040, kStoreTarget = 0x20000010;

  std::array<std::uint32_t, vboard::dreg::kCount> regs{};
  std::array<std::uint8_t, kSize> flash{}, ram{};
  vboard::Time time = 0;
  std::set<std::uint32_t> breakpoints;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, vboard::WatchKind>> watches;
  // The toy firmware falls into HardFault_Handler at this time.
  std::optional<vboard::Time> fault_at;
  vboard::RunState run_state = vboard::RunState::running;
  int resets = 0;
  std::uint64_t count = 0; // instructions retired

  FakeCore() { regs[vboard::dreg::kPc] = kFlash; }

  vboard::Time now() const override { return time; }
  vboard::RunState state() const override { return run_state; }

  bool read_register(unsigned n, std::uint32_t &v) const override {
    if (n >= regs.size()) return false;
    v = regs[n];
    return true;
  }
  bool write_register(unsigned n, std::uint32_t v) override {
    if (n >= regs.size()) return false;
    regs[n] = v;
    return true;
  }

  // The whole range must lie inside one region, otherwise the result is null: four bytes at
  // 0x200000fe would end at 0x20000102, past the end of RAM, so none of them are reachable.
  std::uint8_t *at(std::uint32_t a, std::size_t n) {
    if (a >= kFlash && a + n <= kFlash + kSize) return flash.data() + (a - kFlash);
    if (a >= kRam && a + n <= kRam + kSize) return ram.data() + (a - kRam);
    return nullptr;
  }
  bool read_bytes(std::uint32_t a, std::span<std::uint8_t> out) const override {
    const auto *p = const_cast<FakeCore *>(this)->at(a, out.size());
    if (p == nullptr) return false;
    std::memcpy(out.data(), p, out.size());
    return true;
  }
  bool write_bytes(std::uint32_t a, std::span<const std::uint8_t> in) override {
    auto *p = at(a, in.size());
    if (p == nullptr) return false;
    std::memcpy(p, in.data(), in.size());
    return true;
  }

  bool insert_breakpoint(std::uint32_t a) override {
    if (at(a, 2) == nullptr) return false;
    breakpoints.insert(a);
    return true;
  }
  bool remove_breakpoint(std::uint32_t a) override { return breakpoints.erase(a) != 0; }
  bool insert_watchpoint(std::uint32_t a, std::uint32_t len, vboard::WatchKind k) override {
    watches.emplace_back(a, len, k);
    return true;
  }
  bool remove_watchpoint(std::uint32_t a, std::uint32_t len, vboard::WatchKind k) override {
    // Erases every equal entry, so one removal undoes repeated identical inserts; removing an
    // absent watchpoint also succeeds.
    std::erase(watches, std::tuple{a, len, k});
    return true;
  }

  vboard::DebugStop resume(vboard::Time deadline, bool step) override {
    bool first = true;
    while (time < deadline) {
      if (fault_at && time >= *fault_at) {
        run_state = vboard::RunState::hardfault_handler;
        time = deadline; // a stop loop: time moves on, nothing else
        break;
      }
      std::uint32_t &pc = regs[vboard::dreg::kPc];
      // Checked before executing, so pc still names the breakpoint address on return. The first
      // instruction is exempt, or resuming from a breakpoint would never get past it.
      if (!first && breakpoints.contains(pc)) return {vboard::StopCause::breakpoint};
      first = false;
      const std::uint32_t executed = pc;
      // 0x080000fe is the last slot; the next pc is 0x08000000 again, which makes a lap 128
      // instructions.
      pc = pc + 2 >= kFlash + kSize ? kFlash : pc + 2;
      ++count;
      time += vboard::us(1);
      if (executed == kStoreAt) {
        ++ram[kStoreTarget - kRam];
        // Runs after pc, count and time have moved on, so a hit leaves pc at 0x08000042. It also
        // comes before the step return: a step over the store reports the watchpoint.
        for (const auto &[a, len, kind] : watches)
          if (kind != vboard::WatchKind::read && kStoreTarget >= a && kStoreTarget < a + len)
            return {vboard::StopCause::watchpoint, kStoreTarget, kind};
      }
      if (step) return {vboard::StopCause::step};
    }
    return {};
  }

  std::uint64_t retired() const override { return count; }
  vboard::DebugStop run_to_count(std::uint64_t n, vboard::Time deadline) override {
    while (count < n && time < deadline) {
      // Each call executes one instruction as its first, so breakpoints don't interrupt the run,
      // while a watchpoint hit does.
      const auto stop = resume(deadline, true);
      if (stop.cause != vboard::StopCause::step) return stop;
    }
    return {vboard::StopCause::step};
  }

  void reset() override {
    ++resets;
    // Only the registers start over; time, count, memory, breakpoints and run_state carry on.
    regs = {};
    regs[vboard::dreg::kPc] = kFlash;
  }
};

} // namespace gdbserver::testing
