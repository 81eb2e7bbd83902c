// Random instruction streams by encoding class for the lockstep tests. Each
// generator emits one instruction of its class with random fields, steering
// clear of the encodings the architecture calls UNPREDICTABLE (SP or PC where
// an encoding forbids them, empty or one-register lists, write-back onto a
// loaded register, RdLo = RdHi, ...), and points base registers into the
// data window so that most accesses land in memory.
#pragma once

#include "lockstep.h"

#include <bit>
#include <functional>

namespace lockstep {

class Gen {
public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint32_t u(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool coin() { return rng_() & 1U; }
  std::uint32_t raw() { return static_cast<std::uint32_t>(rng_()); }

  // A register value that exercises the edges of the arithmetic.
  std::uint32_t value() {
    static constexpr std::uint32_t special[] = {
        0,          1,          2,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
        0x80000001, 0x00007FFF, 0x00008000, 0x0000FFFF, 0xFFFF8000, 0x7F7F7F7F, 0x80808080,
        0x000000FF, 31,         32,         33,         0x7FFF8000, 0x8000FFFF};
    switch (u(4)) {
    case 0:
      return special[u(sizeof special / sizeof special[0])];
    case 1:
      return u(64);
    default:
      return raw();
    }
  }
  // r0-r12 and r14: never SP or PC.
  unsigned reg() {
    const unsigned r = u(14);
    return r == 13 ? 14 : r;
  }
  unsigned lo() { return u(8); }
  // An address in the data window with `room` bytes either side.
  std::uint32_t address(std::uint32_t room, std::uint32_t align = 1) {
    const std::uint32_t a = kWindow + room + u(kWindowSize - 2 * room);
    return a & ~(align - 1);
  }

  Trial start() {
    Trial t;
    for (unsigned i = 0; i < 13; ++i)
      t.init.r[i] = value();
    t.init.r[13] = address(0x200, 8);
    t.init.r[14] = value();
    t.init.xpsr = 0x01000000U | (raw() & 0xF80F0000U);
    for (auto &s : t.init.s)
      s = raw();
    t.init.fpscr =
        raw() & 0xF7C0009FU & ~(3U << 22 | 1U << 24 | 1U << 26); // round to nearest, no flushing
    t.mem_seed = rng_();
    // A thread with an FP context already (CONTROL.FPCA): the first FP
    // instruction then creates no new one, which would reset FPSCR.
    t.init.control = 4;
    return t;
  }

private:
  std::mt19937_64 rng_;
};

inline void emit(Trial &t, std::uint32_t hw) { t.code.push_back(static_cast<std::uint16_t>(hw)); }
inline void emit(Trial &t, std::uint32_t hw1, std::uint32_t hw2) {
  t.code.push_back(static_cast<std::uint16_t>(hw1));
  t.code.push_back(static_cast<std::uint16_t>(hw2));
}

using Generator = std::function<void(Gen &, Trial &)>;

// ------------------------------------------------------------------ 16-bit

// LSL/LSR/ASR #imm, ADD/SUB register and #imm3, MOV/CMP/ADD/SUB #imm8.
inline void shift_add_sub_mov_cmp16(Gen &g, Trial &t) { emit(t, g.u(0x4000)); }

// The sixteen register-to-register operations of 010000.
inline void data_processing16(Gen &g, Trial &t) { emit(t, 0x4000U | g.u(0x400)); }

// ADD, CMP and MOV with high registers (not SP, not PC as destination).
inline void high_registers16(Gen &g, Trial &t) {
  const unsigned op = g.u(3);
  unsigned d = g.reg(), m = g.reg();
  if (op == 1 && d < 8 && m < 8) d = 8 + g.u(5);
  if (op == 0 && g.u(4) == 0) m = 15; // ADD Rd, PC
  emit(t, 0x4400U | op << 8 | (d & 8U) << 4 | m << 3 | (d & 7U));
}

// Loads and stores with register and immediate offsets, SP-relative and
// literal.
inline void load_store16(Gen &g, Trial &t) {
  const unsigned rt = g.lo(), rn = g.lo(), rm = g.lo();
  switch (g.u(5)) {
  case 0: // register offset: Rn in the window, Rm a small offset
    if (rn == rm) return load_store16(g, t);
    t.init.r[rn] = g.address(0x100);
    t.init.r[rm] = g.u(0x100);
    emit(t, 0x5000U | g.u(8) << 9 | rm << 6 | rn << 3 | rt);
    return;
  case 1: // word/byte immediate
  case 2: // halfword immediate
    t.init.r[rn] = g.address(0x100);
    emit(t,
         (g.u(2) ? 0x6000U | g.u(4) << 11 : 0x8000U | g.u(2) << 11) | g.u(32) << 6 | rn << 3 | rt);
    return;
  case 3: // SP-relative
    t.init.r[13] = g.address(0x400, 4);
    emit(t, 0x9000U | g.u(2) << 11 | rt << 8 | g.u(256));
    return;
  default: // literal
    emit(t, 0x4800U | rt << 8 | g.u(256));
    return;
  }
}

// ADR, ADD Rd, SP, #imm, ADD/SUB SP, extends, REV*, CPS, PUSH/POP (no PC),
// CBZ/CBNZ (forward into the NOPs).
inline void misc16(Gen &g, Trial &t) {
  const unsigned rd = g.lo(), rm = g.lo();
  switch (g.u(8)) {
  case 0:
    emit(t, 0xA000U | g.u(2) << 11 | rd << 8 | g.u(256));
    return;
  case 1:
    emit(t, 0xB000U | g.u(2) << 7 | g.u(128));
    return;
  case 2:
    emit(t, 0xB200U | g.u(4) << 6 | rm << 3 | rd);
    return;
  case 3: {
    const unsigned k = g.u(3);
    emit(t, 0xBA00U | (k == 2 ? 3U : k) << 6 | rm << 3 | rd);
    return;
  }
  case 4: { // PUSH: SP in the window
    t.init.r[13] = g.address(0x100, 4);
    emit(t, 0xB400U | g.u(2) << 8 | (1U + g.u(255)));
    return;
  }
  case 5: {
    t.init.r[13] = g.address(0x100, 4);
    emit(t, 0xBC00U | (1U + g.u(255)));
    return;
  }
  case 6:
    emit(t, 0xB100U | g.u(2) << 11 | g.u(2) << 9 | g.u(32) << 3 | g.lo());
    return;
  default:
    emit(t, 0xB660U | g.u(2) << 4 | 2U);
    return; // CPSIE i / CPSID i
  }
}

// LDM/STM: base in the window; STM stores its base only as the lowest.
inline void multiple16(Gen &g, Trial &t) {
  const unsigned rn = g.lo();
  const bool load = g.coin();
  std::uint32_t list = 1U + g.u(255);
  if (!load && ((list >> rn) & 1U) && (list & ((1U << rn) - 1U))) list &= ~(1U << rn);
  if (list == 0) list = rn == 0 ? 2U : 1U;
  t.init.r[rn] = g.address(0x40, 4);
  emit(t, 0xC000U | (load ? 0x800U : 0U) | rn << 8 | list);
}

// B<cond> and B, to targets in the NOPs around the stream.
inline void branches16(Gen &g, Trial &t) {
  if (g.coin())
    emit(t, 0xD000U | g.u(14) << 8 | g.u(256));
  else
    emit(t, 0xE000U | g.u(0x800));
}

// ------------------------------------------------------------------ 32-bit

// Data processing with a modified immediate.
inline void dp_modified_immediate(Gen &g, Trial &t) {
  static constexpr unsigned ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
  const unsigned op = ops[g.u(10)];
  const unsigned s = g.u(2);
  unsigned rn = g.reg(), rd = g.reg();
  if ((op == 2 || op == 3) && g.u(3) == 0) rn = 15;                             // MOV, MVN
  if ((op == 0 || op == 4 || op == 8 || op == 13) && s && g.u(3) == 0) rd = 15; // TST TEQ CMN CMP
  const unsigned imm12 = g.u(4096);
  emit(t, 0xF000U | (imm12 >> 11) << 10 | op << 5 | s << 4 | rn,
       (imm12 >> 8 & 7U) << 12 | rd << 8 | (imm12 & 0xFFU));
}

// ADDW/SUBW/ADR, MOVW/MOVT, SSAT/USAT(16), SBFX/UBFX, BFI/BFC.
inline void dp_plain_immediate(Gen &g, Trial &t) {
  const unsigned rd = g.reg();
  unsigned rn = g.reg();
  const unsigned i = g.u(2), imm3 = g.u(8), imm8 = g.u(256);
  switch (g.u(8)) {
  case 0: // ADDW / SUBW (Rn = 15: ADR)
    if (g.u(4) == 0) rn = 15;
    emit(t, 0xF200U | i << 10 | (g.coin() ? 0xA0U : 0U) | rn, imm3 << 12 | rd << 8 | imm8);
    return;
  case 1: // MOVW / MOVT
    emit(t, 0xF240U | i << 10 | (g.coin() ? 0x80U : 0U) | g.u(16), imm3 << 12 | rd << 8 | imm8);
    return;
  case 2: // SSAT / USAT with a shift
  case 3: {
    const bool sh = g.coin();
    unsigned imm5 = g.u(32);
    if (sh && imm5 == 0) imm5 = 1;
    emit(t, 0xF300U | (g.coin() ? 0x80U : 0U) | (sh ? 0x20U : 0U) | rn,
         (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3U) << 6 | g.u(32));
    return;
  }
  case 4: // SSAT16 / USAT16
    emit(t, 0xF320U | (g.coin() ? 0x80U : 0U) | rn, rd << 8 | g.u(16));
    return;
  case 5:
  case 6: { // SBFX / UBFX
    const unsigned lsb = g.u(32), widthm1 = g.u(32 - lsb);
    emit(t, (g.coin() ? 0xF340U : 0xF3C0U) | rn,
         (lsb >> 2) << 12 | rd << 8 | (lsb & 3U) << 6 | widthm1);
    return;
  }
  default: { // BFI / BFC
    const unsigned lsb = g.u(32), msb = lsb + g.u(32 - lsb);
    if (g.u(4) == 0) rn = 15;
    emit(t, 0xF360U | rn, (lsb >> 2) << 12 | rd << 8 | (lsb & 3U) << 6 | msb);
    return;
  }
  }
}

// Data processing with a shifted register, and PKHBT/PKHTB.
inline void dp_shifted_register(Gen &g, Trial &t) {
  static constexpr unsigned ops[] = {0, 1, 2, 3, 4, 6, 8, 10, 11, 13, 14};
  const unsigned op = ops[g.u(11)];
  unsigned s = g.u(2);
  if (op == 6) s = 0;
  unsigned rn = g.reg(), rd = g.reg();
  if ((op == 2 || op == 3) && g.u(3) == 0) rn = 15;
  if ((op == 0 || op == 4 || op == 8 || op == 13) && s && g.u(3) == 0) rd = 15;
  const unsigned imm5 = g.u(32), type = op == 6 ? g.u(2) << 1 : g.u(4);
  emit(t, 0xEA00U | op << 5 | s << 4 | rn,
       (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3U) << 6 | type << 4 | g.reg());
}

// Shifts by a register, and the extends (with and without the add).
inline void register_shifts_extends(Gen &g, Trial &t) {
  const unsigned rd = g.reg(), rm = g.reg();
  if (g.coin()) {
    emit(t, 0xFA00U | g.u(8) << 4 | g.reg(), 0xF000U | rd << 8 | rm);
    return;
  }
  const unsigned rn = g.u(3) == 0 ? 15 : g.reg();
  emit(t, 0xFA00U | g.u(6) << 4 | rn, 0xF080U | rd << 8 | g.u(4) << 4 | rm);
}

// The parallel add/subtract family: six operations by six prefixes.
inline void parallel(Gen &g, Trial &t) {
  static constexpr unsigned ops[] = {0, 1, 2, 4, 5, 6};
  static constexpr unsigned prefixes[] = {0, 1, 2, 4, 5, 6};
  emit(t, 0xFA80U | ops[g.u(6)] << 4 | g.reg(),
       0xF000U | g.reg() << 8 | prefixes[g.u(6)] << 4 | g.reg());
}

// QADD/QSUB/QDADD/QDSUB, REV/REV16/RBIT/REVSH, SEL, CLZ.
inline void misc_register(Gen &g, Trial &t) {
  const unsigned rd = g.reg(), rm = g.reg();
  switch (g.u(4)) {
  case 0:
    emit(t, 0xFA80U | g.reg(), 0xF080U | rd << 8 | g.u(4) << 4 | rm);
    return;
  case 1:
    emit(t, 0xFA90U | rm, 0xF080U | rd << 8 | g.u(4) << 4 | rm);
    return;
  case 2:
    emit(t, 0xFAA0U | g.reg(), 0xF080U | rd << 8 | rm);
    return;
  default:
    emit(t, 0xFAB0U | rm, 0xF080U | rd << 8 | rm);
    return;
  }
}

// MUL, MLA, MLS, the halfword, dual and most-significant-word multiplies,
// USAD8/USADA8.
inline void multiply(Gen &g, Trial &t) {
  const unsigned op1 = g.u(8);
  unsigned op2 = 0;
  unsigned ra = g.u(4) == 0 ? 15 : g.reg();
  switch (op1) {
  case 0:
    op2 = g.u(2);
    if (op2 == 1 && ra == 15) ra = g.reg();
    break;
  case 1:
    op2 = g.u(4);
    break;
  case 6:
    op2 = g.u(2);
    if (ra == 15) ra = g.reg();
    break;
  case 7:
    op2 = 0;
    break;
  default:
    op2 = g.u(2);
    break;
  }
  emit(t, 0xFB00U | op1 << 4 | g.reg(), ra << 12 | g.reg() << 8 | op2 << 4 | g.reg());
}

// The long multiplies and multiply-accumulates, and the divides.
inline void long_multiply_divide(Gen &g, Trial &t) {
  struct Form {
    unsigned op1, op2;
  };
  static constexpr Form forms[] = {{0, 0},  {2, 0},  {4, 0},  {6, 0},  {6, 6},
                                   {4, 8},  {4, 9},  {4, 10}, {4, 11}, {4, 12},
                                   {4, 13}, {5, 12}, {5, 13}, {1, 15}, {3, 15}};
  const Form f = forms[g.u(sizeof forms / sizeof forms[0])];
  const unsigned lo = g.reg();
  unsigned hi = g.reg();
  if (f.op2 == 15) {
    emit(t, 0xFB80U | f.op1 << 4 | g.reg(), 0xF000U | hi << 8 | f.op2 << 4 | g.reg());
    return;
  }
  while (hi == lo)
    hi = g.reg();
  emit(t, 0xFB80U | f.op1 << 4 | g.reg(), lo << 12 | hi << 8 | f.op2 << 4 | g.reg());
}

// Single loads and stores of every size and addressing mode.
inline void load_store32(Gen &g, Trial &t) {
  const bool load = g.coin();
  unsigned size = g.u(3);
  const bool sign = load && size < 2 && g.coin();
  unsigned rt = g.reg(), rn = g.reg();
  if (load && g.u(8) == 0) rn = 15; // literal
  const unsigned hw1 = 0xF800U | (sign ? 0x100U : 0U) | size << 5 | (load ? 0x10U : 0U);
  if (rn == 15) {
    emit(t, hw1 | 0x80U * g.u(2) | 15U, rt << 12 | g.u(4096));
    return;
  }
  switch (g.u(3)) {
  case 0: // imm12
    t.init.r[rn] = kWindow + g.u(0x400);
    emit(t, hw1 | 0x80U | rn, rt << 12 | g.u(0xC00));
    return;
  case 1: { // imm8 with P U W (not the unprivileged 1 1 0 form)
    unsigned puw = 0;
    do
      puw = g.u(8);
    while ((puw & 5U) == 0 || puw == 6U);
    if ((puw & 1U) && rn == rt) rt = rt == 0 ? 1 : rt - 1;
    t.init.r[rn] = g.address(0x100);
    emit(t, hw1 | rn, rt << 12 | 0x800U | puw << 8 | g.u(256));
    return;
  }
  default: { // [Rn, Rm, LSL #n]
    unsigned rm = g.reg();
    while (rm == rn)
      rm = g.reg();
    t.init.r[rn] = g.address(0x200);
    t.init.r[rm] = g.u(0x80);
    emit(t, hw1 | rn, rt << 12 | g.u(4) << 4 | rm);
    return;
  }
  }
}

// LDRD/STRD (aligned), LDREX/STREX pairs, TBB/TBH.
inline void dual_exclusive_table(Gen &g, Trial &t) {
  const unsigned rn = g.reg();
  unsigned rt = g.reg(), rt2 = g.reg();
  while (rt2 == rt)
    rt2 = g.reg();
  switch (g.u(4)) {
  case 0:
  case 1: { // LDRD/STRD: P U W, no write-back onto a loaded register
    const bool load = g.coin();
    unsigned puw = 0;
    do
      puw = g.u(8);
    while ((puw & 5U) == 0);
    if ((puw & 1U) && (rn == rt || rn == rt2)) puw &= ~1U;
    if ((puw & 5U) == 0) puw = 4U;
    t.init.r[rn] = g.address(0x400, 4);
    emit(t,
         0xE840U | (puw & 4U) << 6 | (puw & 2U) << 6 | (puw & 1U) << 5 | (load ? 0x10U : 0U) | rn,
         rt << 12 | rt2 << 8 | g.u(256));
    return;
  }
  case 2: { // LDREX then STREX (same or another address), or the byte/halfword forms
    while (rt2 == rn || rt2 == rt)
      rt2 = g.reg();
    unsigned rd = g.reg();
    while (rd == rn || rd == rt)
      rd = g.reg();
    t.init.r[rn] = g.address(0x400, 4);
    const unsigned k = g.u(3);
    if (k == 0) {
      const unsigned imm = g.u(4);
      emit(t, 0xE850U | rn, rt2 << 12 | 0xF00U | imm);
      emit(t, 0xE840U | rn, rt << 12 | rd << 8 | (g.coin() ? imm : g.u(4)));
    } else {
      const unsigned sz = k == 1 ? 0x40U : 0x50U;
      emit(t, 0xE8D0U | rn, rt2 << 12 | 0xF00U | sz | 0xFU);
      emit(t, 0xE8C0U | rn, rt << 12 | 0xF00U | sz | rd);
    }
    return;
  }
  default: { // TBB / TBH: the table in the window, targets in the NOPs
    unsigned rm = g.reg();
    while (rm == rn)
      rm = g.reg();
    t.init.r[rn] = g.address(0x400, 2);
    t.init.r[rm] = g.u(0x40);
    emit(t, 0xE8D0U | rn, 0xF000U | g.u(2) << 4 | rm);
    return;
  }
  }
}

// LDM/STM/PUSH/POP wide: two or more registers, no SP, no PC in a store,
// not both LR and PC in a load, no write-back with the base in the list.
inline void multiple32(Gen &g, Trial &t) {
  const bool load = g.coin(), db = g.coin();
  const unsigned rn = g.reg();
  bool wb = g.coin();
  std::uint32_t list = 0;
  while (std::popcount(list) < 2)
    list = g.raw() & 0x5FFFU;
  if (wb) list &= ~(1U << rn);
  while (std::popcount(list) < 2)
    list |= 1U << g.reg();
  if (wb && ((list >> rn) & 1U)) wb = false;
  t.init.r[rn] = g.address(0x80, 4);
  emit(t, 0xE800U | (db ? 0x100U : 0x80U) | (wb ? 0x20U : 0U) | (load ? 0x10U : 0U) | rn, list);
}

// B.W, B<cond>.W and BL (targets in the NOPs), MRS, MSR APSR, barriers,
// CLREX, NOP.W.
inline void branches_and_control32(Gen &g, Trial &t) {
  switch (g.u(6)) {
  case 0: { // B.W / BL within +-1 KB (J1 = J2 = 1 for a short offset)
    const auto off =
        static_cast<std::uint32_t>((static_cast<std::int32_t>(g.u(0x400)) - 0x200) * 2);
    const unsigned s = off >> 31;
    emit(t, 0xF000U | s << 10 | ((off >> 12) & 0x3FFU),
         (g.coin() ? 0xD000U : 0x9000U) | 0x2800U | ((off >> 1) & 0x7FFU));
    return;
  }
  case 1: { // B<cond>.W within +-1 KB (J1 = J2 = S for a short offset)
    const auto off =
        static_cast<std::uint32_t>((static_cast<std::int32_t>(g.u(0x400)) - 0x200) * 2);
    const unsigned s = off >> 31;
    emit(t, 0xF000U | s << 10 | g.u(14) << 6 | ((off >> 12) & 0x3FU),
         0x8000U | s << 13 | s << 11 | ((off >> 1) & 0x7FFU));
    return;
  }
  case 2: { // MRS of the xPSR views, the stack pointers, the masks, CONTROL
    static constexpr unsigned sysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 19, 20};
    emit(t, 0xF3EFU, 0x8000U | g.reg() << 8 | sysm[g.u(13)]);
    return;
  }
  case 3: { // MSR APSR_nzcvq / _g / both
    const unsigned mask = 1U + g.u(3);
    emit(t, 0xF380U | g.reg(), 0x8000U | mask << 10 | g.u(4));
    return;
  }
  case 4: { // DSB DMB ISB CLREX
    static constexpr unsigned k[] = {0x2F, 0x4F, 0x5F, 0x6F};
    emit(t, 0xF3BFU, 0x8F00U | k[g.u(4)]);
    return;
  }
  default:
    emit(t, 0xF3AFU, 0x8000U);
    return; // NOP.W
  }
}

// BX/BLX to Thumb addresses in the NOPs (and to even ones: INVSTATE), POP
// and LDR into PC, MOV/ADD PC.
inline void register_branches(Gen &g, Trial &t) {
  const unsigned rm = g.reg();
  const std::uint32_t target = kCodeAddr - 0x400 + (g.u(0x400) << 1);
  const bool thumb = g.u(8) != 0;
  switch (g.u(4)) {
  case 0: // BX / BLX
    t.init.r[rm] = target | (thumb ? 1U : 0U);
    emit(t, 0x4700U | g.u(2) << 7 | rm << 3);
    return;
  case 1: { // POP {.., pc}
    const std::uint32_t sp = g.address(0x100, 4);
    t.init.r[13] = sp;
    const unsigned n = g.u(3);
    std::uint32_t list = 0;
    for (unsigned i = 0; i < n; ++i)
      list |= 1U << g.lo();
    emit(t, 0xBD00U | list);
    // The return address goes where POP will read it: after the data words.
    t.pc_word = sp + 4U * static_cast<std::uint32_t>(std::popcount(list));
    t.pc_value = target | 1U;
    return;
  }
  case 2: // MOV PC, Rm
    t.init.r[rm] = target | 1U;
    emit(t, 0x4687U | rm << 3);
    return;
  default: { // LDR.W PC, [Rn, #imm]
    const std::uint32_t a = g.address(0x100, 4);
    t.init.r[rm] = a;
    emit(t, 0xF8D0U | rm, 0xF000U);
    t.pc_word = a;
    t.pc_value = target | (thumb ? 1U : 0U);
    return;
  }
  }
}

// ------------------------------------------------------------------ FP

// VMOV core <-> S, the two-register forms (S pair and D), VMRS/VMSR, VLDR,
// VSTR, VLDM/VSTM/VPUSH/VPOP.
inline void fp_transfers(Gen &g, Trial &t) {
  const unsigned rt = g.reg();
  unsigned rt2 = g.reg();
  while (rt2 == rt)
    rt2 = g.reg();
  const unsigned sn = g.u(32), dn = g.u(16);
  switch (g.u(7)) {
  case 0:
    emit(t, 0xEE00U | g.u(2) << 4 | sn >> 1, rt << 12 | 0xA10U | (sn & 1U) << 7);
    return;
  case 1: { // VMOV two core registers <-> two S registers or a D register
    const bool dbl = g.coin();
    const unsigned m = dbl ? dn : g.u(31);
    emit(t, 0xEC40U | g.u(2) << 4 | rt2,
         rt << 12 | (dbl ? 0xB10U : 0xA10U) | (dbl ? m : (m >> 1 | (m & 1U) << 5)));
    return;
  }
  case 2:
    emit(t, 0xEEF1U, (g.coin() ? 15U : rt) << 12 | 0xA10U);
    return; // VMRS
  case 3: { // VMSR with a value the FPU keeps
    t.init.r[rt] = g.raw() & 0xF000009FU;
    emit(t, 0xEEE1U, rt << 12 | 0xA10U);
    return;
  }
  case 4: { // VLDR / VSTR, S or D
    const unsigned rn = g.reg();
    t.init.r[rn] = g.address(0x400, 4);
    const bool dbl = g.coin();
    const unsigned vd = dbl ? dn : sn >> 1, dbit = dbl ? 0 : sn & 1U;
    emit(t, 0xED00U | g.u(2) << 7 | dbit << 6 | g.u(2) << 4 | rn,
         vd << 12 | (dbl ? 0xB00U : 0xA00U) | g.u(256));
    return;
  }
  default: { // VLDM/VSTM IA (optionally with write-back) or DB!
    const unsigned rn = g.reg();
    t.init.r[rn] = g.address(0x100, 4);
    const bool dbl = g.coin(), db = g.coin(), load = g.coin();
    const unsigned first = dbl ? g.u(16) : g.u(32);
    const unsigned room = dbl ? 16 - first : 32 - first;
    const unsigned n = 1 + g.u(room);
    const unsigned vd = dbl ? first : first >> 1, dbit = dbl ? 0 : first & 1U;
    const unsigned w = db ? 1U : g.u(2);
    emit(t, 0xEC00U | (db ? 0x100U : 0x80U) | dbit << 6 | w << 5 | (load ? 0x10U : 0U) | rn,
         vd << 12 | (dbl ? 0xB00U : 0xA00U) | (dbl ? 2 * n : n));
    return;
  }
  }
}

// ------------------------------------------------------------------ IT

// An IT block (any condition but AL, any mask) over data-processing
// instructions whose flag-setting depends on being inside it, and
// SP-relative loads and stores (SP stays in the window: the reference
// reports a bus fault inside a block only after running the rest of it).
inline void it_block(Gen &g, Trial &t) {
  const unsigned mask = 1U + g.u(15);
  emit(t, 0xBF00U | g.u(14) << 4 | mask);
  const unsigned n = 4U - static_cast<unsigned>(std::countr_zero(mask));
  for (unsigned i = 0; i < n; ++i) {
    switch (g.u(4)) {
    case 0:
      shift_add_sub_mov_cmp16(g, t);
      break;
    case 1:
      data_processing16(g, t);
      break;
    case 2:
      dp_modified_immediate(g, t);
      break;
    default:
      emit(t, 0x9000U | g.u(2) << 11 | g.lo() << 8 | g.u(256));
      break;
    }
  }
}

} // namespace lockstep
