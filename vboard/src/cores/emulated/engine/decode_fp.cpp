// The coprocessor space: the FPU (coprocessors 10 and 11) is the only
// coprocessor. Its loads, stores and register moves are the executor's;
// its data-processing instructions are decoded by the FPU module (vfp.h).
#include "decoder.h"

#include <cstring>

namespace vboard::engine {

namespace {

unsigned bits(std::uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((1U << (hi - lo + 1)) - 1U); }

// A coprocessor that is not there: UsageFault NOCP.
Status h_no_coprocessor(Machine &m, const Op & /*op*/) { return m.fault(FaultKind::nocp); }

void load_store(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const bool p = hw1 & 0x100U, u = hw1 & 0x80U, dbit = hw1 & 0x40U, w = hw1 & 0x20U, load = hw1 & 0x10U;
  const unsigned rn = bits(hw1, 3, 0), vd = bits(hw2, 15, 12);
  const bool dbl = hw2 & 0x100U;
  const std::uint32_t imm8 = hw2 & 0xFFU;
  // FPv4-SP-D16 has d0-d15 only.
  if (dbl && dbit) return set_undefined(op);
  const unsigned first = dbl ? 2 * vd : (vd << 1 | (dbit ? 1U : 0U));
  if (p && !w) { // VLDR / VSTR
    const std::uint32_t off = imm8 << 2;
    const std::uint32_t imm = u ? off : 0U - off;
    op.fn = load ? h_vldr : h_vstr;
    set_regs(op, first, rn, 0, dbl ? 2 : 1);
    op.cycles = dbl ? 3 : 2;
    if (rn == 15) {
      if (!load) return set_undefined(op);
      op.imm = ((pc + 4) & ~3U) + imm;
      op.imm2 = 1;
    } else {
      op.imm = imm;
    }
    return;
  }
  if (p == u) return set_undefined(op); // P = U = 1 is undefined; P = U = 0 was the 64-bit moves
  const std::uint32_t words = dbl ? imm8 & ~1U : imm8;
  if (words == 0 || first + words > 32 || (p && !w)) return set_undefined(op);
  op.fn = load ? h_vldm : h_vstm;
  set_regs(op, first, rn, 0, p ? 1 : 0);
  op.imm = w;
  op.imm2 = words;
  op.cycles = static_cast<std::uint8_t>(1 + words);
}

void two_register_move(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  if ((hw2 & 0xD0U) != 0x10U) return set_undefined(op);
  const bool dbl = hw2 & 0x100U;
  const unsigned vm = hw2 & 0xFU, mbit = (hw2 >> 5) & 1U;
  if (dbl && mbit) return set_undefined(op);
  const unsigned first = dbl ? 2 * vm : (vm << 1 | mbit);
  if (first == 31) return set_undefined(op); // S31 has no pair
  op.fn = h_vmov_rrs;
  set_regs(op, bits(hw2, 15, 12), 0, first, bits(hw1, 3, 0));
  op.imm = (hw1 >> 4) & 1U;
  op.cycles = 2;
}

void register_transfer(std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  const unsigned a = bits(hw1, 7, 5), rt = bits(hw2, 15, 12);
  const bool l = hw1 & 0x10U, c = hw2 & 0x100U;
  if ((hw2 & 0x6FU) != 0) return set_undefined(op);
  if (!c && a == 0) { // VMOV Sn <-> Rt
    op.fn = h_vmov_rs;
    set_regs(op, rt, 0, bits(hw1, 3, 0) << 1 | bits(hw2, 7, 7), l);
    return;
  }
  if (!c && a == 7) { // VMRS / VMSR, FPSCR only
    if (bits(hw1, 3, 0) != 1) return set_undefined(op);
    op.fn = l ? h_vmrs : h_vmsr;
    set_regs(op, rt);
    return;
  }
  // VMOV Dd[x] <-> Rt: the 32-bit scalar forms only.
  if (c && (a & 6U) == 0 && !(hw2 & 0xE0U)) {
    const unsigned index = (a & 1U);
    op.fn = h_vmov_rs;
    set_regs(op, rt, 0, 2 * bits(hw1, 3, 0) + index, l);
    return;
  }
  set_undefined(op);
}

} // namespace

void decode_coprocessor(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Op &op) {
  op.len = 4;
  const unsigned coproc = bits(hw2, 11, 8);
  if (hw1 & 0x1000U) return set_undefined(op); // the second coprocessor space: none here
  if ((coproc & 0xEU) != 0xAU) {
    op.fn = h_no_coprocessor;
    return;
  }
  op.flags |= kFpu;
  const unsigned op1 = bits(hw1, 9, 4);
  if ((op1 & 0x3EU) == 0) return set_undefined(op);
  if ((op1 & 0x3EU) == 0x04U) return two_register_move(hw1, hw2, op);
  if ((op1 & 0x20U) == 0) return load_store(pc, hw1, hw2, op);
  if ((op1 & 0x30U) == 0x20U) {
    if (hw2 & 0x10U) return register_transfer(hw1, hw2, op);
    VfpOp v;
    if (!vfp_decode(static_cast<std::uint32_t>(hw1) << 16 | hw2, v)) return set_undefined(op);
    op.fn = h_vfp;
    store_vfp(op, v);
    op.cycles = v.cycles;
    return;
  }
  set_undefined(op);
}

} // namespace vboard::engine
