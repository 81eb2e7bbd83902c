// The architectural state of the Cortex-M4F core the engine runs: the
// registers, the program status fields, the special registers, the FPU's
// registers and the local exclusive monitor. The board's exception logic
// reads and writes this directly for entry and return.
#pragma once

#include "vfp.h"

#include <array>
#include <utility>
#include <cstdint>

namespace vboard::engine {

struct CpuState {
  // r0-r15; r13 is the stack pointer in use (MSP or PSP, see sp_other),
  // r15 the address of the next instruction to run whenever the engine is
  // not inside run().
  std::array<std::uint32_t, 16> r{};
  // APSR, one flag a field (0 or 1) so that setting and testing them is cheap.
  std::uint32_t n = 0, z = 0, c = 0, v = 0, q = 0;
  std::uint32_t ge = 0;      // GE[3:0]
  std::uint32_t ipsr = 0;    // exception number, 0 in thread mode
  std::uint32_t itstate = 0; // ITSTATE[7:0]: condition in [7:4], mask in [3:0]
  bool thumb = true;         // EPSR.T; false faults (INVSTATE) on the next instruction
  std::uint32_t sp_other = 0; // the stack pointer not in r13
  std::uint32_t primask = 0, faultmask = 0;
  std::uint32_t basepri = 0; // implemented bits only (kPriorityMask)
  std::uint32_t control = 0; // nPRIV (0), SPSEL (1), FPCA (2)
  FpRegs fp;
  bool monitor_open = false; // local exclusive monitor
  std::uint32_t monitor_addr = 0;

  static constexpr std::uint32_t kPriorityMask = 0xF0; // four priority bits on this chip
  static constexpr std::uint32_t kControlNpriv = 1, kControlSpsel = 2, kControlFpca = 4;

  bool handler_mode() const { return ipsr != 0; }
  bool privileged() const { return handler_mode() || !(control & kControlNpriv); }
  bool psp_active() const { return !handler_mode() && (control & kControlSpsel); }

  std::uint32_t msp() const { return psp_active() ? sp_other : r[13]; }
  std::uint32_t psp() const { return psp_active() ? r[13] : sp_other; }
  // SP_main and SP_process ignore bits 1:0.
  void set_msp(std::uint32_t v_) { (psp_active() ? sp_other : r[13]) = v_ & ~3U; }
  void set_psp(std::uint32_t v_) { (psp_active() ? r[13] : sp_other) = v_ & ~3U; }

  // Changes CONTROL or IPSR, swapping the stack pointers when the one in
  // use changes.
  void set_control(std::uint32_t value) { rebank(ipsr, value & 7U); }
  void set_ipsr(std::uint32_t value) { rebank(value & 0x1FFU, control); }

  std::uint32_t apsr() const {
    return n << 31 | z << 30 | c << 29 | v << 28 | q << 27 | ge << 16;
  }
  void set_apsr(std::uint32_t a) {
    n = a >> 31;
    z = (a >> 30) & 1U;
    c = (a >> 29) & 1U;
    v = (a >> 28) & 1U;
    q = (a >> 27) & 1U;
    ge = (a >> 16) & 0xFU;
  }
  std::uint32_t epsr() const {
    return (thumb ? 1U << 24 : 0U) | (itstate & 3U) << 25 | (itstate >> 2) << 10;
  }
  std::uint32_t xpsr() const { return apsr() | epsr() | ipsr; }
  // Flags, IT state and T as an exception return restores them (IPSR is
  // set separately with set_ipsr, which rebanks the stack).
  void set_xpsr_flags(std::uint32_t x) {
    set_apsr(x);
    thumb = (x >> 24) & 1U;
    itstate = ((x >> 25) & 3U) | ((x >> 10) & 0x3FU) << 2;
  }

private:
  void rebank(std::uint32_t new_ipsr, std::uint32_t new_control) {
    const bool before = psp_active();
    ipsr = new_ipsr;
    control = new_control;
    if (before != psp_active()) std::swap(r[13], sp_other);
  }
};

} // namespace vboard::engine
