// Static classification of Thumb-2 instructions (ARMv7E-M with the
// single-precision FPU) for the emulated core's cycle model: length, the
// cycles a Cortex-M4 spends on the instruction when nothing stalls, and the
// properties the core must react to (stores, FPU use, mask changes, sleep).
#pragma once

#include <cstdint>

namespace vboard::thumb {

inline constexpr std::uint16_t kLoad = 1U << 0;      // reads memory
inline constexpr std::uint16_t kStore = 1U << 1;     // writes memory
inline constexpr std::uint16_t kLiteral = 1U << 2;   // PC-relative load: data from the code's flash
inline constexpr std::uint16_t kFpu = 1U << 3;       // coprocessor 10/11 (FPU) instruction
inline constexpr std::uint16_t kMaskWrite = 1U << 4; // CPS, or MSR to a mask or CONTROL
inline constexpr std::uint16_t kSleep = 1U << 5;     // WFI or WFE
inline constexpr std::uint16_t kTrap = 1U << 6;      // SVC, BKPT or UDF
// A single LDR/STR of a byte, halfword or word (not LDRD, LDM, the FPU's):
// the kind whose address and data phases pipeline with a neighbour.
inline constexpr std::uint16_t kSingle = 1U << 7;
inline constexpr std::uint16_t kRegOffset = 1U << 8; // addressed [Rn, Rm]

inline constexpr std::uint8_t kNoRegister = 0xFF;

struct Insn {
  std::uint8_t length = 2; // bytes
  std::uint8_t cycles = 1; // issue cycles alone: no wait states, refill or pipelining
  std::uint16_t flags = 0;
  std::uint8_t rt = kNoRegister;  // a single load's destination
  std::uint16_t address_regs = 0; // registers a single load or store computes its address from
};

// Cycles of `in` right after `prev` in the same stream (the Cortex-M4's
// load/store pipelining): a single load, or a store addressed [Rn, Rm],
// takes one cycle less after a single load whose result it does not use
// for its address; a store addressed [Rn, #imm] always takes one cycle (its
// data goes out while the next instruction runs); nothing pipelines after a
// store, LDRD, LDM or STM.
std::uint32_t cycles_after(const Insn &prev, const Insn &in);

// True when `hw1` is the first halfword of a 32-bit instruction.
constexpr bool is_wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// Classifies the instruction made of `hw1` (and `hw2` when it is wide).
Insn classify(std::uint16_t hw1, std::uint16_t hw2);

} // namespace vboard::thumb
