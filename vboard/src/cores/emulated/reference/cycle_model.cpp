/*
 * Cycle model (core clock cycles; time = cycles x HCLK period):
 *   - Each instruction costs its Cortex-M4 issue cycles without stalls
 *     (thumb.cpp: 1 for most, 2 for a single load or store, 1 + N for
 *     LDM/STM/PUSH/POP, 7 for a divide, 14 for VDIV/VSQRT).
 *   - A taken branch costs 2 more cycles of pipeline refill. A branch is
 *     taken when the next block does not start where the previous one ended.
 *   - Flash wait states (FLASH_ACR LATENCY = L) apply to code fetched from
 *     flash, one 128-bit line at a time: a line still in the fetch buffer
 *     costs nothing; with the instruction cache on (ICEN) a line that is in
 *     it costs nothing (64 lines of 16 bytes, direct-mapped); otherwise the
 *     line costs L when it is a branch target, and when it is the next line
 *     in sequence only if the prefetch buffer (PRFTEN) is off. A PC-relative
 *     literal load costs L unless the data cache (DCEN) is on. Other data
 *     reads from flash are not charged.
 *   - A peripheral access adds bus cycles: 1 on AHB, 1 + HCLK/PCLK on the
 *     APB buses, none for the System Control Space.
 *   - Exception entry 12 cycles, return 10, tail-chaining 6; lazy FP
 *     stacking 18 when it happens. A more urgent exception pended within an
 *     entry's 12 cycles takes that entry over (late arrival, exceptions.cpp).
 *   - Cycles are charged once a block has run; events of the queue fire at
 *     block boundaries, and interrupts are taken there. A peripheral access
 *     sees the time at the start of its block.
 */
#include "cycle_model.h"

#include <algorithm>

namespace vboard {

// ====================================================================== blocks

EmulatedCore::Impl::BlockInfo EmulatedCore::Impl::decode(std::uint32_t addr,
                                                         std::uint32_t size) const {
  BlockInfo b;
  b.addr = addr;
  b.size = size;
  std::vector<std::uint8_t> code(size);
  const std::uint8_t *p = code.data();
  if (!load(addr, code.data(), size)) {
    b.insns = b.cycles = std::max(size / 2, 1U);
  } else {
    thumb::Insn prev;
    prev.flags = 0;
    for (std::uint32_t off = 0; off < size;) {
      const auto hw1 = static_cast<std::uint16_t>(p[off] | (p[off + 1] << 8));
      std::uint16_t hw2 = 0;
      if (off + 3 < size) hw2 = static_cast<std::uint16_t>(p[off + 2] | (p[off + 3] << 8));
      const thumb::Insn in = thumb::classify(hw1, hw2);
      if (off == 0 && in.length == 4 && (addr & 2U)) b.refill = kMisalignedRefillCycles;
      ++b.insns;
      b.cycles += thumb::cycles_after(prev, in);
      b.flags |= in.flags;
      if (in.flags & thumb::kLiteral) ++b.literals;
      off += in.length;
      prev = in;
    }
  }
  const bool flash = (addr >= kFlashBase && addr < kFlashBase + kFlashSize) || addr < kFlashSize;
  if (flash) {
    b.flags |= kFlashCode;
    b.first_line = (addr & (kFlashSize - 1)) / kFlashLine;
    b.last_line = ((addr + size - 1) & (kFlashSize - 1)) / kFlashLine;
  }
  if (stops_.contains(addr)) b.flags |= kInStopLoop;
  return b;
}

void EmulatedCore::Impl::refresh_flash_settings() {
  const std::uint32_t acr = chip_.flash.acr();
  latency_ = acr & 0xFU;
  prefetch_ = acr & (1U << 8);
  icache_ = acr & (1U << 9);
  dcache_ = acr & (1U << 10);
}

void EmulatedCore::Impl::refresh_bus_cycles() {
  const Rcc &rcc = chip_.rcc;
  apb1_cycles_ = 1 + rcc.hclk_hz() / std::max(rcc.pclk1_hz(), 1U);
  apb2_cycles_ = 1 + rcc.hclk_hz() / std::max(rcc.pclk2_hz(), 1U);
}

std::uint32_t EmulatedCore::Impl::access_cycles(std::uint32_t addr) const {
  if (addr >= Bus::kScsBase) return 0;        // private peripheral bus
  if (addr < 0x40010000) return apb1_cycles_; // APB1
  if (addr < 0x40020000) return apb2_cycles_; // APB2
  return 1;                                   // AHB
}

// ====================================================================== time

void EmulatedCore::Impl::apply() {
  if (acc_ == 0) return;
  stats_.cycles += acc_;
  const Time t = chip_.sched.now() + acc_ * chip_.rcc.hclk_period();
  acc_ = 0;
  chip_.sched.advance_to(t);
}

void EmulatedCore::Impl::rebudget() {
  const Scheduler &s = chip_.sched;
  const Time now = s.now();
  const Time limit = std::min(s.next(), deadline_);
  const Time period = std::max<Time>(chip_.rcc.hclk_period(), 1);
  if (limit <= now)
    budget_ = 0;
  else
    budget_ = std::min<std::uint64_t>((limit - now + period - 1) / period, kMaxSliceCycles);
}

} // namespace vboard
