// What the engine tells its caller when it stops, and what the caller tells
// the engine about the system around the core.
#pragma once

#include <cstdint>

namespace vboard::engine {

enum class StopReason : std::uint8_t {
  budget,           // the cycle budget is used up (or stop() was called)
  fault,            // Stop::fault says which; the instruction did not retire
  exception_return, // a load or branch of EXC_RETURN into PC in handler mode (retired)
  sleep,            // WFI or WFE retired; Stop::hint says which
  hint,             // SEV or YIELD retired
  svc,              // SVC retired: the caller pends SVCall
  bkpt,             // BKPT, not retired (Stop::imm is its number)
  system,           // CPS or MSR changed PRIMASK, FAULTMASK, BASEPRI or CONTROL (retired)
  breakpoint,       // about to run an instruction at a breakpoint address
  watchpoint,       // the instruction at Stop::pc accessed a watched address (retired)
  step,             // one instruction retired in single-step
};

enum class FaultKind : std::uint8_t {
  none,
  undefinstr, // UsageFault UNDEFINSTR
  invstate,   // UsageFault INVSTATE (EPSR.T = 0)
  nocp,       // UsageFault NOCP (FPU used while CPACR denies it)
  unaligned,  // UsageFault UNALIGNED
  divbyzero,  // UsageFault DIVBYZERO (CCR.DIV_0_TRP)
  precise_bus, // BusFault PRECISERR, Stop::addr the data address
  fetch_bus,   // BusFault IBUSERR: nothing to fetch at Stop::pc
};

enum class Hint : std::uint8_t { none, wfi, wfe, sev, yield };

struct Stop {
  StopReason reason = StopReason::budget;
  FaultKind fault = FaultKind::none;
  Hint hint = Hint::none;
  std::uint32_t pc = 0;   // the instruction the stop is about
  std::uint32_t addr = 0; // fault or watched address, or the EXC_RETURN value
  std::uint32_t imm = 0;  // SVC or BKPT number
};

// System registers outside the core that change what instructions do, and
// the buses' costs. The caller keeps these current.
struct SystemConfig {
  std::uint32_t cpacr = 0;     // CP10/CP11 access (bits 23:20)
  std::uint32_t ccr = 0x200;   // UNALIGN_TRP (bit 3), DIV_0_TRP (bit 4)
  std::uint32_t flash_acr = 0; // LATENCY (3:0), PRFTEN (8), ICEN (9), DCEN (10)
  std::uint32_t apb1_cycles = 2, apb2_cycles = 2; // 1 + HCLK/PCLK
  std::uint32_t fpccr = 0xC0000000; // ASPEN (31): a first FP instruction opens an FP context
  std::uint32_t fpdscr = 0;         // that context's AHP, DN, FZ, RMode (26:22)
};

} // namespace vboard::engine
