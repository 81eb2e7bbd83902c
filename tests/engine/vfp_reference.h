// The reference the FPU's data-processing instructions are held against:
// one instruction at a time on Unicorn's Cortex-M4, with all 32 S registers
// and FPSCR set before and read after.
#pragma once

// The engine's headers are private to the vboard library.
#include "../../vboard/src/cores/emulated/engine/vfp.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vfp_test {

using vboard::engine::FpRegs;

class ReferenceFpu {
public:
  ReferenceFpu() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    // The model first, before any mapping (an A-profile core otherwise).
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_mem_map(uc_, kCode, kCodeSize, UC_PROT_ALL), "map");
    for (int i = 0; i < 32; ++i) {
      ids_[static_cast<std::size_t>(i)] = UC_ARM_REG_S0 + i;
      ptrs_[static_cast<std::size_t>(i)] = &regs_.s[static_cast<std::size_t>(i)];
    }
    ids_[32] = UC_ARM_REG_FPSCR;
    ptrs_[32] = &regs_.fpscr;
    // The first FP instruction with CONTROL.FPCA clear opens a new FP
    // context: FPSCR takes FPDSCR's value. Take that on a VMOV s0, s0 so
    // that every real case keeps the FPSCR it set.
    const std::array<std::uint16_t, 2> vmov{0xEEB0, 0x0A40};
    check(uc_mem_write(uc_, kCode, vmov.data(), 4), "write");
    check(uc_emu_start(uc_, kCode | 1U, kCode + 4, 0, 0), "warm-up");
  }
  ~ReferenceFpu() { uc_close(uc_); }
  ReferenceFpu(const ReferenceFpu &) = delete;
  ReferenceFpu &operator=(const ReferenceFpu &) = delete;

  // Places `insn` (first halfword in the top 16 bits) where the next runs
  // execute it: a fresh address, so that no stale translation is reused.
  void load(std::uint32_t insn) {
    next_ = next_ + 4 >= kCodeSize ? 4 : next_ + 4;
    if (next_ == 4) check(uc_ctl_remove_cache(uc_, kCode, kCode + kCodeSize), "flush");
    const std::array<std::uint16_t, 2> halves{static_cast<std::uint16_t>(insn >> 16),
                                              static_cast<std::uint16_t>(insn)};
    check(uc_mem_write(uc_, kCode + next_, halves.data(), 4), "write");
  }

  // Runs the loaded instruction on `state`; false when the core took it as
  // undefined.
  bool run(FpRegs &state) {
    regs_ = state;
    check(uc_reg_write_batch(uc_, ids_.data(), ptrs_.data(), 33), "set registers");
    const uc_err err = uc_emu_start(uc_, (kCode + next_) | 1U, kCode + next_ + 4, 0, 0);
    std::uint32_t pc = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_PC, &pc), "pc");
    if (err != UC_ERR_OK || pc != kCode + next_ + 4) return false;
    check(uc_reg_read_batch(uc_, ids_.data(), ptrs_.data(), 33), "get registers");
    state = regs_;
    return true;
  }

private:
  static constexpr std::uint64_t kCode = 0x10000;
  static constexpr std::uint32_t kCodeSize = 0x40000;

  static void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
      throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }

  uc_engine *uc_ = nullptr;
  std::uint32_t next_ = 0;
  FpRegs regs_{};
  std::array<int, 33> ids_{};
  std::array<void *, 33> ptrs_{};
};

} // namespace vfp_test
