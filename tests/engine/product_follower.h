// The Unicorn-based reference as an instruction-set checker that follows
// the product image's run on the engine back-end. It holds its own flash,
// SRAM and CCM; it answers the peripheral and System Control Space reads
// from the accesses the engine's run made, in order, and checks its writes
// against them; it runs exactly the instructions it is told to and stops at
// an exception return (entry and return are the board's own logic: the
// caller copies the engine's state in after them).
#pragma once

#include "product_state.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace product_lockstep {

constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 0x00100000;
constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 0x00020000;
constexpr std::uint32_t kCcmBase = 0x10000000, kCcmSize = 0x00010000;

// Unicorn's register for each debugger register number.
inline const std::array<int, dreg::kCount> &unicorn_ids() {
  static const std::array<int, dreg::kCount> ids = [] {
    std::array<int, dreg::kCount> a{};
    for (unsigned i = 0; i < 13; ++i)
      a[i] = UC_ARM_REG_R0 + static_cast<int>(i);
    a[dreg::kSp] = UC_ARM_REG_SP;
    a[dreg::kLr] = UC_ARM_REG_LR;
    a[dreg::kPc] = UC_ARM_REG_PC;
    a[dreg::kXpsr] = UC_ARM_REG_XPSR;
    a[dreg::kMsp] = UC_ARM_REG_MSP;
    a[dreg::kPsp] = UC_ARM_REG_PSP;
    a[dreg::kPrimask] = UC_ARM_REG_PRIMASK;
    a[dreg::kBasepri] = UC_ARM_REG_BASEPRI;
    a[dreg::kFaultmask] = UC_ARM_REG_FAULTMASK;
    a[dreg::kControl] = UC_ARM_REG_CONTROL;
    for (unsigned i = 0; i < 32; ++i)
      a[dreg::kS0 + i] = UC_ARM_REG_S0 + static_cast<int>(i);
    a[dreg::kFpscr] = UC_ARM_REG_FPSCR;
    return a;
  }();
  return ids;
}

class Follower {
public:
  // `flash`: the image as the engine's board holds it.
  explicit Follower(std::span<const std::uint8_t> flash)
      : flash_(flash.begin(), flash.end()), sram_(kSramSize), ccm_(kCcmSize) {
    if (flash_.size() != kFlashSize) throw std::invalid_argument("follower: flash size");
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open");
    // The model first, before any mapping (see the emulation notes).
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK)
      throw std::runtime_error("uc: cpu model");
    uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data());
    uc_mem_map_ptr(uc_, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, ccm_.data());
    // Everything the bus answers: the peripherals and the System Control
    // Space (the engine faults elsewhere, so nothing else runs here).
    uc_mmio_map(uc_, 0x40000000, 0x00080000, &Follower::mmio_read, &periph_, &Follower::mmio_write,
                &periph_);
    uc_mmio_map(uc_, 0xE000E000, 0x1000, &Follower::mmio_read, &scs_, &Follower::mmio_write, &scs_);
    uc_hook h{};
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Follower::on_interrupt), this, 1,
                0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Follower::on_store), this,
                kSramBase, kSramBase + kSramSize - 1);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Follower::on_store), this,
                kCcmBase, kCcmBase + kCcmSize - 1);
  }
  ~Follower() { uc_close(uc_); }
  Follower(const Follower &) = delete;
  Follower &operator=(const Follower &) = delete;

  // Writes a halfword of its flash (and drops what the emulator translated).
  void patch(std::uint32_t address, std::uint16_t halfword) {
    std::memcpy(&flash_.at(address - kFlashBase), &halfword, 2);
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
  }

  std::span<std::uint8_t> sram() { return sram_; }
  std::span<std::uint8_t> ccm() { return ccm_; }
  // RAM bytes at `address` (SRAM or CCM), or an empty span.
  std::span<std::uint8_t> ram(std::uint32_t address, std::uint32_t length) {
    if (address - kSramBase < kSramSize && address - kSramBase + length <= kSramSize)
      return {sram_.data() + (address - kSramBase), length};
    if (address - kCcmBase < kCcmSize && address - kCcmBase + length <= kCcmSize)
      return {ccm_.data() + (address - kCcmBase), length};
    return {};
  }

  // Takes the engine's state: the mode (IPSR), CONTROL while in thread mode
  // so the emulator picks the stack bank, both stack pointers, then xPSR,
  // and the flags again, which makes the emulator look at its mode. The IT
  // state must be empty (the emulator cannot resume inside an IT block).
  void load(const Regs &g) {
    put(UC_ARM_REG_XPSR, (g[dreg::kXpsr] & 0xF80F0000U) | 0x01000000U);
    put(UC_ARM_REG_APSR_NZCV, g[dreg::kXpsr] & 0xF0000000U);
    put(UC_ARM_REG_CONTROL, g[dreg::kControl]);
    put(UC_ARM_REG_MSP, g[dreg::kMsp]);
    put(UC_ARM_REG_PSP, g[dreg::kPsp]);
    put(UC_ARM_REG_XPSR, g[dreg::kXpsr] & ~0x0600FC00U);
    put(UC_ARM_REG_APSR_NZCV, g[dreg::kXpsr] & 0xF0000000U);
    for (unsigned i = 0; i < 13; ++i)
      put(UC_ARM_REG_R0 + static_cast<int>(i), g[i]);
    put(UC_ARM_REG_LR, g[dreg::kLr]);
    put(UC_ARM_REG_PC, g[dreg::kPc] | 1U);
    for (unsigned i = 0; i < 32; ++i)
      put(UC_ARM_REG_S0 + static_cast<int>(i), g[dreg::kS0 + i]);
    put(UC_ARM_REG_FPSCR, g[dreg::kFpscr]);
    put(UC_ARM_REG_PRIMASK, g[dreg::kPrimask]);
    put(UC_ARM_REG_BASEPRI, g[dreg::kBasepri]);
    put(UC_ARM_REG_FAULTMASK, g[dreg::kFaultmask]);
    pc_ = g[dreg::kPc] & ~1U;
  }

  Regs state() {
    Regs g{};
    const auto &ids = unicorn_ids();
    for (unsigned i = 0; i < dreg::kCount; ++i)
      uc_reg_read(uc_, ids[i], &g[i]);
    return g;
  }

  // How a run ended.
  struct End {
    uc_err error = UC_ERR_OK;
    int interrupt = -1;  // the exception the emulator raised (8: an exception return)
    std::string problem; // a peripheral access that does not match the engine's
  };

  // Runs `count` instructions from where it stands (an IT block counts in
  // full: the emulator cannot stop inside one), answering peripheral
  // accesses from the front of `log`.
  End run(std::uint64_t count, std::deque<Access> &log) {
    End end;
    if (count == 0) return end;
    log_ = &log;
    problem_.clear();
    interrupt_ = -1;
    end.error = uc_emu_start(uc_, pc_ | 1U, 0xFFFFFFFEU, 0, count);
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    pc_ = pc & ~1U;
    end.interrupt = interrupt_;
    end.problem = problem_;
    log_ = nullptr;
    return end;
  }

  // The RAM the reference stored to since the last call, as (address, size).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> take_stores() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> s;
    s.swap(stores_);
    return s;
  }

private:
  struct Region {
    Follower *self;
    std::uint32_t base;
  };

  void put(int id, std::uint32_t v) { uc_reg_write(uc_, id, &v); }

  // The next access of the engine's run must be this one.
  bool expect(std::uint32_t address, unsigned size, bool write, std::uint32_t value,
              std::uint32_t &answer) {
    if (!problem_.empty()) return false;
    const Access mine{address, value, static_cast<std::uint8_t>(size), write};
    if (log_ == nullptr || log_->empty()) {
      problem_ = fmt::format("the reference made a {} the engine did not make", describe(mine));
      uc_emu_stop(uc_);
      return false;
    }
    const Access theirs = log_->front();
    if (theirs.address != address || theirs.size != size || theirs.write != write ||
        (write && theirs.value != value)) {
      problem_ = fmt::format("the reference made a {} where the engine made a {}", describe(mine),
                             describe(theirs));
      uc_emu_stop(uc_);
      return false;
    }
    log_->pop_front();
    answer = theirs.value;
    return true;
  }

  static std::uint64_t mmio_read(uc_engine *, std::uint64_t offset, unsigned size, void *user) {
    auto *r = static_cast<Region *>(user);
    std::uint32_t v = 0;
    r->self->expect(r->base + static_cast<std::uint32_t>(offset), size, false, 0, v);
    return v;
  }
  static void mmio_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void *user) {
    auto *r = static_cast<Region *>(user);
    std::uint32_t ignored = 0;
    r->self->expect(r->base + static_cast<std::uint32_t>(offset), size, true,
                    static_cast<std::uint32_t>(value), ignored);
  }
  static void on_interrupt(uc_engine *uc, std::uint32_t number, void *user) {
    static_cast<Follower *>(user)->interrupt_ = static_cast<int>(number);
    uc_emu_stop(uc);
  }
  static void on_store(uc_engine *, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                       void *user) {
    static_cast<Follower *>(user)->stores_.emplace_back(static_cast<std::uint32_t>(address),
                                                        static_cast<std::uint32_t>(size));
  }

  std::vector<std::uint8_t> flash_, sram_, ccm_;
  uc_engine *uc_ = nullptr;
  Region periph_{this, 0x40000000}, scs_{this, 0xE000E000};
  std::uint32_t pc_ = 0;
  std::deque<Access> *log_ = nullptr;
  std::string problem_;
  int interrupt_ = -1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stores_;
};

} // namespace product_lockstep
