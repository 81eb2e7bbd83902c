#include "vboard/emulated/thumb.h"

#include <bit>

// Cycle counts follow the Cortex-M4 instruction timing without wait states:
// single loads and stores 2 alone (cycles_after() applies the pipelining of
// neighbours), LDRD/STRD 3, LDM/STM/PUSH/POP and the FPU's multiple
// transfers 1 + N, VLDR/VSTR 2 (3 for a double), divides 7 (the middle of
// 2..12: the early termination depends on the operands' values, which a
// model that prices a block before it runs does not see), VDIV and VSQRT 14,
// the FPU multiply-accumulates 3, the rest 1. The pipeline refill of a taken
// branch is added by the core, which sees the branch being taken.

namespace vboard::thumb {

namespace {

constexpr std::uint8_t popcount8(std::uint32_t v) {
  return static_cast<std::uint8_t>(std::popcount(v));
}

Insn narrow(std::uint16_t hw) {
  Insn in;
  in.length = 2;
  const unsigned op5 = hw >> 11;
  if (op5 == 0x09) { // LDR Rt, [PC, #imm]
    in.cycles = 2;
    in.flags = kLoad | kLiteral | kSingle;
    in.rt = static_cast<std::uint8_t>((hw >> 8) & 7U);
  } else if ((hw >> 12) == 0x5) { // load/store with register offset
    const unsigned opb = (hw >> 9) & 7U;
    in.cycles = 2;
    in.flags = (opb <= 2 ? kStore : kLoad) | kSingle | kRegOffset;
    if (opb > 2) in.rt = static_cast<std::uint8_t>(hw & 7U);
    in.address_regs =
        static_cast<std::uint16_t>((1U << ((hw >> 3) & 7U)) | (1U << ((hw >> 6) & 7U)));
  } else if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8) {
    // word/byte and halfword immediate forms; bit 11 is L
    in.cycles = 2;
    const bool load = hw & 0x0800U;
    in.flags = (load ? kLoad : kStore) | kSingle;
    if (load) in.rt = static_cast<std::uint8_t>(hw & 7U);
    in.address_regs = static_cast<std::uint16_t>(1U << ((hw >> 3) & 7U));
  } else if ((hw >> 12) == 0x9) { // SP-relative
    in.cycles = 2;
    const bool load = hw & 0x0800U;
    in.flags = (load ? kLoad : kStore) | kSingle;
    if (load) in.rt = static_cast<std::uint8_t>((hw >> 8) & 7U);
    in.address_regs = 1U << 13;
  } else if ((hw & 0xFE00U) == 0xB400U) { // PUSH
    in.cycles = static_cast<std::uint8_t>(1 + popcount8(hw & 0x1FFU));
    in.flags = kStore;
  } else if ((hw & 0xFE00U) == 0xBC00U) { // POP
    in.cycles = static_cast<std::uint8_t>(1 + popcount8(hw & 0x1FFU));
    in.flags = kLoad;
  } else if ((hw >> 12) == 0xC) { // STM / LDM
    in.cycles = static_cast<std::uint8_t>(1 + popcount8(hw & 0xFFU));
    in.flags = (hw & 0x0800U) ? kLoad : kStore;
  } else if ((hw & 0xFFE8U) == 0xB660U) { // CPSIE / CPSID
    in.flags = kMaskWrite;
  } else if (hw == 0xBF30U || hw == 0xBF20U) { // WFI, WFE
    in.flags = kSleep;
  } else if ((hw & 0xFF00U) == 0xDF00U || (hw & 0xFF00U) == 0xDE00U || (hw & 0xFF00U) == 0xBE00U) {
    in.flags = kTrap; // SVC, UDF, BKPT
  }
  return in;
}

Insn coprocessor(std::uint16_t hw1, std::uint16_t hw2) {
  Insn in;
  in.length = 4;
  const unsigned coproc = (hw2 >> 8) & 0xFU;
  if (coproc != 10 && coproc != 11) return in; // no other coprocessor on this core
  in.flags = kFpu;
  if ((hw1 & 0x0E00U) == 0x0C00U) {
    // Extension register load/store: 1110 110P UDWL Rn
    const bool load = hw1 & 0x0010U;
    const bool p = hw1 & 0x0100U, w = hw1 & 0x0020U;
    if (p && !w) { // VLDR / VSTR
      in.cycles = coproc == 11 ? 3 : 2;
      in.flags |= load ? kLoad : kStore;
      if (load && (hw1 & 0xFU) == 15U) in.flags |= kLiteral;
    } else if ((hw1 & 0x01E0U) != 0x0040U) { // VLDM / VSTM / VPUSH / VPOP (not 64-bit VMOV)
      in.cycles = static_cast<std::uint8_t>(1 + (hw2 & 0xFFU));
      in.flags |= load ? kLoad : kStore;
    }
    return in;
  }
  if ((hw1 & 0x0F00U) == 0x0E00U && !(hw2 & 0x0010U)) {
    // FPU data processing: opc1 = hw1[7:4] with D masked out
    const unsigned opc1 = (hw1 >> 4) & 0xBU;
    if (opc1 == 0x8)
      in.cycles = 14; // VDIV
    else if (opc1 == 0xB && (hw1 & 0xFU) == 1U && (hw2 & 0x00C0U) == 0x00C0U)
      in.cycles = 14; // VSQRT
    else if (opc1 == 0x0 || opc1 == 0x1 || opc1 == 0x9 || opc1 == 0xA)
      in.cycles = 3; // VMLA.. VFMA..
  }
  return in;
}

Insn wide(std::uint16_t hw1, std::uint16_t hw2) {
  Insn in;
  in.length = 4;
  const unsigned op1 = (hw1 >> 11) & 3U;
  if ((hw1 & 0xEC00U) == 0xEC00U) return coprocessor(hw1, hw2);
  if (op1 == 1) {
    if ((hw1 & 0xFE40U) == 0xE800U) { // LDM / STM
      in.cycles = static_cast<std::uint8_t>(1 + popcount8(hw2 & 0xDFFFU));
      in.flags = (hw1 & 0x0010U) ? kLoad : kStore;
    } else if ((hw1 & 0xFE40U) == 0xE840U) { // dual, exclusive, table branch
      const bool load = hw1 & 0x0010U;
      const bool dual = hw1 & 0x0120U; // P or W set
      if ((hw1 & 0xFFF0U) == 0xE8D0U && (hw2 & 0xFFE0U) == 0xF000U)
        in.cycles = 2; // TBB/TBH
      else
        in.cycles = dual ? 3 : 2;
      in.flags = load ? kLoad : kStore;
      if (load && (hw1 & 0xFU) == 15U) in.flags |= kLiteral;
    }
    return in;
  }
  if (op1 == 2) {
    if (!(hw2 & 0x8000U)) return in;                                // data processing
    if ((hw1 & 0xFFE0U) == 0xF380U && (hw2 & 0xD000U) == 0x8000U) { // MSR
      const unsigned sysm = hw2 & 0xFFU;
      if (sysm >= 16 && sysm <= 20) in.flags = kMaskWrite;
    } else if ((hw1 & 0xFFF0U) == 0xF3A0U && (hw2 & 0xD7FFU) == 0x8003U) {
      in.flags = kSleep; // WFI.W
    } else if ((hw1 & 0xFFF0U) == 0xF3A0U && (hw2 & 0xD7FFU) == 0x8002U) {
      in.flags = kSleep; // WFE.W
    } else if ((hw1 & 0xFFF0U) == 0xF7F0U && (hw2 & 0xF000U) == 0xA000U) {
      in.flags = kTrap; // UDF.W
    }
    return in;
  }
  // op1 == 3
  if ((hw1 & 0xFE00U) == 0xF800U) { // single load/store
    const bool load = hw1 & 0x0010U;
    const unsigned rn = hw1 & 0xFU, rt = hw2 >> 12;
    in.cycles = 2;
    in.flags = load ? kLoad : kStore;
    if (load && rn == 15U) in.flags |= kLiteral;
    if (!(load && rt == 15U)) { // a load into PC is a branch: it pipelines with nothing
      in.flags |= kSingle;
      if (load) in.rt = static_cast<std::uint8_t>(rt);
      if (rn != 15U) in.address_regs = static_cast<std::uint16_t>(1U << rn);
      // Register offset: [Rn, Rm, LSL #n] (not the immediate forms)
      if (rn != 15U && !(hw1 & 0x0080U) && (hw2 & 0x0FC0U) == 0) {
        in.flags |= kRegOffset;
        in.address_regs |= static_cast<std::uint16_t>(1U << (hw2 & 0xFU));
      }
    }
  } else if ((hw1 & 0xFFD0U) == 0xFB90U && (hw2 & 0x00F0U) == 0x00F0U) {
    in.cycles = 7; // SDIV / UDIV
  }
  return in;
}

} // namespace

Insn classify(std::uint16_t hw1, std::uint16_t hw2) {
  return is_wide(hw1) ? wide(hw1, hw2) : narrow(hw1);
}

std::uint32_t cycles_after(const Insn &prev, const Insn &in) {
  if (!(in.flags & kSingle)) return in.cycles;
  const bool store = in.flags & kStore;
  if (store && !(in.flags & kRegOffset)) return 1;
  const bool after_load = (prev.flags & kSingle) && (prev.flags & kLoad) &&
                          prev.rt != kNoRegister && !((in.address_regs >> prev.rt) & 1U);
  return after_load ? in.cycles - 1U : in.cycles;
}

} // namespace vboard::thumb
