// Runs the same instructions on the engine and on the Unicorn-based
// reference from the same state, and compares every core register, the
// flags, the FP registers and FPSCR, CONTROL, the memory written and the
// fault taken. A mismatch names the first instruction where the two part,
// the state before it and both results.
#pragma once

#include "cores/emulated/engine/engine.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace lockstep {

using vboard::engine::Engine;
using vboard::engine::FaultKind;
using vboard::engine::StopReason;

constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 0x40000;
constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 0x20000;
// Random streams start here, with NOPs all around (branch targets land in them).
constexpr std::uint32_t kCodeAddr = 0x08000800;
// Loads and stores aim at this window, which each trial fills at random.
constexpr std::uint32_t kWindow = 0x20001000, kWindowSize = 0x1000;
constexpr std::uint32_t kFillBytes = 0x4000; // from kSramBase

struct Regs {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0x01000000;
  std::array<std::uint32_t, 32> s{};
  std::uint32_t fpscr = 0;
  std::uint32_t control = 0;
};

// What stopped a run before its instruction count: a category both engines
// can name.
enum class Outcome { ran, bus_fault, undefined, invstate, unaligned, other };

inline const char *name(Outcome o) {
  switch (o) {
  case Outcome::ran: return "ran";
  case Outcome::bus_fault: return "bus fault";
  case Outcome::undefined: return "undefined instruction";
  case Outcome::invstate: return "invalid state";
  case Outcome::unaligned: return "unaligned";
  default: return "other stop";
  }
}

struct Trial {
  std::vector<std::uint16_t> code; // at kCodeAddr
  Regs init;
  std::uint64_t mem_seed = 1;
  unsigned steps = 1; // instructions to run
  // Run the stream to its end rather than by count: the reference cannot
  // stop inside an IT block.
  bool whole = false;
  // A word the stream loads into PC, written over the random fill.
  std::uint32_t pc_word = 0, pc_value = 0;
};

struct Result {
  Regs regs;
  Outcome outcome = Outcome::ran;
  std::uint32_t fault_addr = 0;
  std::vector<std::uint8_t> sram;
};

inline void fill_memory(std::uint8_t *sram, const Trial &t) {
  std::mt19937_64 g(t.mem_seed);
  for (std::uint32_t i = 0; i < kFillBytes; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(sram + i, &v, 8);
  }
  if (t.pc_word != 0) std::memcpy(sram + (t.pc_word - kSramBase), &t.pc_value, 4);
}

inline std::vector<std::uint8_t> nop_flash() {
  std::vector<std::uint8_t> f(kFlashSize);
  for (std::uint32_t i = 0; i < kFlashSize; i += 2) {
    f[i] = 0x00;
    f[i + 1] = 0xBF;
  }
  return f;
}

// The reference: Unicorn's Cortex-M4 over the same memory layout.
class Reference {
public:
  Reference() : flash_(nop_flash()), sram_(kSramSize) {
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open");
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) throw std::runtime_error("cpu model");
    uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()); // boot alias
    uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data());
  }
  ~Reference() { uc_close(uc_); }
  Reference(const Reference &) = delete;
  Reference &operator=(const Reference &) = delete;

  Result run(const Trial &t, unsigned steps) {
    std::vector<std::uint16_t> code = t.code;
    uc_mem_write(uc_, kCodeAddr, code.data(), code.size() * 2);
    // Writes into a host-backed mapping do not drop translations: drop them
    // (the whole NOP area, where branches land).
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    fill_memory(sram_.data(), t);
    set(t.init);
    const std::uint32_t end = kCodeAddr + static_cast<std::uint32_t>(code.size() * 2);
    const uc_err e = t.whole ? uc_emu_start(uc_, kCodeAddr | 1U, end, 0, 0)
                             : uc_emu_start(uc_, kCodeAddr | 1U, kFlashBase + kFlashSize - 2, 0, steps);
    Result r;
    r.regs = get();
    r.outcome = outcome(e);
    r.sram = sram_;
    // Restore the NOPs for the next trial.
    std::vector<std::uint16_t> nops(code.size(), 0xBF00);
    uc_mem_write(uc_, kCodeAddr, nops.data(), nops.size() * 2);
    return r;
  }

private:
  static Outcome outcome(uc_err e) {
    switch (e) {
    case UC_ERR_OK: return Outcome::ran;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_WRITE_PROT: return Outcome::bus_fault;
    case UC_ERR_INSN_INVALID: return Outcome::undefined;
    default: return Outcome::other;
    }
  }
  void set(const Regs &g) {
    for (int i = 0; i < 13; ++i)
      write(UC_ARM_REG_R0 + i, g.r[static_cast<unsigned>(i)]);
    write(UC_ARM_REG_SP, g.r[13]);
    write(UC_ARM_REG_LR, g.r[14]);
    write(UC_ARM_REG_CONTROL, g.control);
    write(UC_ARM_REG_XPSR_NZCVQG, g.xpsr);
    write(UC_ARM_REG_FPSCR, g.fpscr);
    for (int i = 0; i < 32; ++i)
      write(UC_ARM_REG_S0 + i, g.s[static_cast<unsigned>(i)]);
    // Rebuild the emulator's cached mode flags.
    write(UC_ARM_REG_APSR_NZCV, read(UC_ARM_REG_APSR_NZCV));
  }
  Regs get() {
    Regs g;
    for (int i = 0; i < 13; ++i)
      g.r[static_cast<unsigned>(i)] = read(UC_ARM_REG_R0 + i);
    g.r[13] = read(UC_ARM_REG_SP);
    g.r[14] = read(UC_ARM_REG_LR);
    g.r[15] = read(UC_ARM_REG_PC);
    g.xpsr = read(UC_ARM_REG_XPSR);
    g.fpscr = read(UC_ARM_REG_FPSCR);
    g.control = read(UC_ARM_REG_CONTROL);
    for (int i = 0; i < 32; ++i)
      g.s[static_cast<unsigned>(i)] = read(UC_ARM_REG_S0 + i);
    return g;
  }
  std::uint32_t read(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  void write(int id, std::uint32_t v) { uc_reg_write(uc_, id, &v); }

  uc_engine *uc_ = nullptr;
  std::vector<std::uint8_t> flash_, sram_;
};

// The engine under test, with the same memory layout.
class Subject {
public:
  Subject() : flash_(nop_flash()), sram_(kSramSize) {
    engine_.map_flash(flash_.data(), kFlashSize);
    engine_.map_sram(sram_.data(), kSramSize);
    vboard::engine::SystemConfig cfg;
    cfg.cpacr = 0xFU << 20; // the FPU granted, as the reference always has it
    engine_.configure(cfg);
  }

  Result run(const Trial &t, unsigned steps) {
    engine_.write_memory(kCodeAddr, t.code.data(), static_cast<std::uint32_t>(t.code.size() * 2));
    fill_memory(sram_.data(), t);
    auto &s = engine_.state();
    s = vboard::engine::CpuState{};
    s.r = t.init.r;
    s.r[15] = kCodeAddr;
    s.set_xpsr_flags(t.init.xpsr);
    s.fp.s = t.init.s;
    s.fp.fpscr = t.init.fpscr;
    s.set_control(t.init.control);
    Result r;
    const std::uint32_t end = kCodeAddr + static_cast<std::uint32_t>(t.code.size() * 2);
    if (t.whole) steps = 64;
    for (unsigned i = 0; i < steps; ++i) {
      if (t.whole && s.r[15] == end) break;
      const vboard::engine::Stop stop = engine_.step();
      if (stop.reason == StopReason::step || stop.reason == StopReason::system ||
          stop.reason == StopReason::hint)
        continue;
      if (stop.reason == StopReason::fault) {
        switch (stop.fault) {
        case FaultKind::precise_bus:
        case FaultKind::fetch_bus: r.outcome = Outcome::bus_fault; break;
        case FaultKind::undefinstr: r.outcome = Outcome::undefined; break;
        case FaultKind::invstate: r.outcome = Outcome::invstate; break;
        case FaultKind::unaligned:
          r.outcome = Outcome::unaligned;
          r.fault_addr = stop.addr;
          break;
        default: r.outcome = Outcome::other; break;
        }
      } else {
        r.outcome = Outcome::other;
      }
      break;
    }
    r.regs.r = s.r;
    r.regs.xpsr = s.xpsr();
    r.regs.s = s.fp.s;
    r.regs.fpscr = s.fp.fpscr;
    r.regs.control = s.control;
    r.sram = sram_;
    std::vector<std::uint16_t> nops(t.code.size(), 0xBF00);
    engine_.write_memory(kCodeAddr, nops.data(), static_cast<std::uint32_t>(nops.size() * 2));
    return r;
  }
  Engine &engine() { return engine_; }

private:
  std::vector<std::uint8_t> flash_, sram_;
  Engine engine_;
};

// Differences between two results, one line each ("" when they agree).
// After a fault only the fault's kind is compared with the registers that
// must be untouched (PC may stand at different places in the two).
inline std::string differences(const Result &a, const Result &b) {
  std::string out;
  // The core checks alignment before it reaches the bus, so an unaligned
  // multiple access to nowhere is UNALIGNED where the reference, which has
  // no alignment check, sees the bus.
  // The reference reports the INVSTATE UsageFault as an invalid instruction.
  const bool same_stop = a.outcome == b.outcome ||
                         (a.outcome == Outcome::unaligned && b.outcome == Outcome::bus_fault) ||
                         (a.outcome == Outcome::invstate && b.outcome == Outcome::undefined);
  // LDRD/STRD, LDM/STM, LDREX/STREX and the FP loads and stores always trap
  // an unaligned address; the reference completes them. Which instructions
  // trap is held against the documentation by the engine's own tests; here
  // the run simply ends.
  if (a.outcome == Outcome::unaligned && b.outcome == Outcome::ran && (a.fault_addr & 3U) != 0) return out;
  if (!same_stop) out += fmt::format("  stop: engine {}, reference {}\n", name(a.outcome), name(b.outcome));
  const bool faulted = a.outcome != Outcome::ran;
  for (unsigned i = 0; i < 16; ++i) {
    if (faulted && i == 15) continue;
    if (a.regs.r[i] != b.regs.r[i])
      out += fmt::format("  r{}: engine {:08x}, reference {:08x}\n", i, a.regs.r[i], b.regs.r[i]);
  }
  // On a fault the core keeps the faulting instruction's IT state (the
  // exception frame carries it); the reference drops it.
  const std::uint32_t xpsr_mask = faulted ? ~0x0600FC00U : ~0U;
  if ((a.regs.xpsr & xpsr_mask) != (b.regs.xpsr & xpsr_mask))
    out += fmt::format("  xpsr: engine {:08x}, reference {:08x}\n", a.regs.xpsr, b.regs.xpsr);
  for (unsigned i = 0; i < 32; ++i)
    if (a.regs.s[i] != b.regs.s[i])
      out += fmt::format("  s{}: engine {:08x}, reference {:08x}\n", i, a.regs.s[i], b.regs.s[i]);
  if (a.regs.fpscr != b.regs.fpscr)
    out += fmt::format("  fpscr: engine {:08x}, reference {:08x}\n", a.regs.fpscr, b.regs.fpscr);
  if (a.regs.control != b.regs.control)
    out += fmt::format("  control: engine {:x}, reference {:x}\n", a.regs.control, b.regs.control);
  for (std::uint32_t i = 0; i < kSramSize; i += 4) {
    if (std::memcmp(&a.sram[i], &b.sram[i], 4) != 0) {
      std::uint32_t x = 0, y = 0;
      std::memcpy(&x, &a.sram[i], 4);
      std::memcpy(&y, &b.sram[i], 4);
      out += fmt::format("  memory {:08x}: engine {:08x}, reference {:08x}\n", kSramBase + i, x, y);
    }
  }
  return out;
}

inline std::string describe(const Regs &g) {
  std::string s;
  for (unsigned i = 0; i < 16; ++i)
    s += fmt::format("r{}={:08x}{}", i, g.r[i], i % 4 == 3 ? "\n    " : " ");
  s += fmt::format("xpsr={:08x} fpscr={:08x} control={:x}", g.xpsr, g.fpscr, g.control);
  return s;
}

// The halfwords of the instruction at `index` in a stream.
inline std::string instruction_at(const std::vector<std::uint16_t> &code, unsigned index) {
  std::size_t i = 0;
  for (unsigned n = 0; n < index && i < code.size(); ++n)
    i += vboard::engine::is_wide(code[i]) ? 2 : 1;
  if (i >= code.size()) return "(past the stream: a branch target)";
  if (vboard::engine::is_wide(code[i]) && i + 1 < code.size())
    return fmt::format("{:04x} {:04x}", code[i], code[i + 1]);
  return fmt::format("{:04x}", code[i]);
}

// Runs a trial on both; on a mismatch finds the first instruction where they
// part and describes it. nullopt when they agree.
inline std::optional<std::string> compare(Subject &eng, Reference &ref, const Trial &t) {
  const std::string whole = differences(eng.run(t, t.steps), ref.run(t, t.steps));
  if (whole.empty()) return std::nullopt;
  if (t.whole) {
    std::string code;
    for (std::uint16_t h : t.code)
      code += fmt::format("{:04x} ", h);
    Regs before = t.init;
    before.r[15] = kCodeAddr;
    return fmt::format("stream [{}] run to its end\n  state before:\n    {}\n{}", code, describe(before), whole);
  }
  Regs before = t.init;
  before.r[15] = kCodeAddr;
  for (unsigned n = 1; n <= t.steps; ++n) {
    const Result a = eng.run(t, n), b = ref.run(t, n);
    const std::string d = differences(a, b);
    if (!d.empty()) {
      std::string code;
      for (std::uint16_t h : t.code)
        code += fmt::format("{:04x} ", h);
      return fmt::format("stream [{}] instruction {} ({}, at pc {:08x})\n  state before:\n    {}\n{}", code,
                         n - 1, instruction_at(t.code, n - 1), before.r[15], describe(before.r[15] ? before : t.init),
                         d);
    }
    before = b.regs;
  }
  return "the full run differs but no prefix does";
}

// Iterations a class runs: a few thousand by default, many more with
// VBOARD_LOCKSTEP_LONG=1.
inline unsigned iterations(unsigned normal) {
  const char *env = std::getenv("VBOARD_LOCKSTEP_LONG");
  return env != nullptr && env[0] == '1' ? normal * 30 : normal;
}

} // namespace lockstep
