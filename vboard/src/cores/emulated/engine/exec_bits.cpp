// Bit manipulation: MOVT, bitfields, sign and zero extension (with the add
// forms), byte and bit reversal, CLZ, saturation to a bit width, packing
// halfwords and SEL.
#include "executor.h"

#include <bit>

namespace vboard::engine {

namespace {

// Handlers that rearrange, extract, extend or clamp bits of core registers. Each reads its
// operands from the registers named in the Op, computes the result in locals, writes Rd and
// returns kNext, so Rd may be the same register as a source. The saturating handlers share
// signed_sat and unsigned_sat and record a clamp in the Q flag, while h_sel reads the GE bits that
// h_parallel leaves behind.
std::uint32_t ror(std::uint32_t v, unsigned amt) { return std::rotr(v, static_cast<int>(amt)); }

// SignedSatQ / UnsignedSatQ to `bits` bits.
std::int64_t signed_sat(std::int64_t v, unsigned bits, bool &sat) {
  // The limits for 8 bits are 127 and -128. 64-bit arithmetic keeps the shifts in range for widths
  // up to 32, and bits must be at least 1.
  const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1, lo = -(std::int64_t{1} << (bits - 1));
  if (v > hi) {
    sat = true;
    return hi;
  }
  if (v < lo) {
    sat = true;
    return lo;
  }
  return v;
}
// Clamps a signed value to 0..2^bits - 1: with 8 bits, 300 becomes 255 and -5 becomes 0. sat is
// set on a clamp but not cleared otherwise, so one flag can serve several lanes.
std::int64_t unsigned_sat(std::int64_t v, unsigned bits, bool &sat) {
  const std::int64_t hi = (std::int64_t{1} << bits) - 1;
  if (v > hi) {
    sat = true;
    return hi;
  }
  if (v < 0) {
    sat = true;
    return 0;
  }
  return v;
}

} // namespace

Status h_movt(Machine &m, const Op &op) {
  // Replaces the top half and keeps the bottom: 0x00001234 with imm 0xABCD becomes 0xABCD1234.
  m.st.r[op.a] = (m.st.r[op.a] & 0xFFFFU) | op.imm << 16;
  return kNext;
}

// imm = lsb, imm2 = width - 1 (SBFX, UBFX) or msb (BFI, BFC).
Status h_ubfx(Machine &m, const Op &op) {
  const std::uint32_t w = op.imm2 + 1;
  const std::uint32_t v = m.st.r[op.b] >> op.imm;
  // A full-width field skips the mask, because shifting a 32-bit value by 32 is undefined.
  m.st.r[op.a] = w >= 32 ? v : v & ((1U << w) - 1U);
  return kNext;
}
Status h_sbfx(Machine &m, const Op &op) {
  const std::uint32_t w = op.imm2 + 1;
  // Moves the field's top bit to bit 31 so that the arithmetic shift back copies the sign. With
  // lsb 4 and width 8, 0xABC becomes 0xABC00000, then 0xFFFFFFAB. lsb + width must not exceed 32.
  const std::uint32_t v = m.st.r[op.b] << (32 - op.imm - w);
  m.st.r[op.a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> (32 - w));
  return kNext;
}
Status h_bfi(Machine &m, const Op &op) {
  const std::uint32_t w = op.imm2 - op.imm + 1;
  // lsb 8 and msb 15 give w = 8 and field 0x0000FF00. msb must not be below lsb, or w wraps.
  const std::uint32_t field = w >= 32 ? 0xFFFFFFFFU : ((1U << w) - 1U) << op.imm;
  const std::uint32_t src = op.b == 15 ? 0U : m.st.r[op.b] << op.imm; // Rn = 15: BFC
  m.st.r[op.a] = (m.st.r[op.a] & ~field) | (src & field);
  return kNext;
}

// d = kind (Extend), imm = rotation, b = Rn to add or 15 for none.
Status h_extend(Machine &m, const Op &op) {
  const std::uint32_t v = ror(m.st.r[op.c], op.imm);
  const std::uint32_t add = op.b == 15 ? 0U : m.st.r[op.b];
  std::uint32_t r = 0;
  switch (static_cast<Extend>(op.d)) {
  // The narrowing cast makes the wanted byte signed, so 0x80 adds 0xFFFFFF80, which is -128 modulo
  // 2^32.
  case Extend::sxtb: r = add + static_cast<std::uint32_t>(static_cast<std::int8_t>(v)); break;
  case Extend::sxth: r = add + static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); break;
  case Extend::uxtb: r = add + (v & 0xFFU); break;
  case Extend::uxth: r = add + (v & 0xFFFFU); break;
  case Extend::sxtb16: {
    const auto lo = static_cast<std::uint32_t>(static_cast<std::int8_t>(v));
    const auto hi = static_cast<std::uint32_t>(static_cast<std::int8_t>(v >> 16));
    // The halves are added apart: the mask drops a carry out of the low sum, and the shift drops
    // one out of the high sum.
    r = ((add + lo) & 0xFFFFU) | ((add >> 16) + hi) << 16;
    break;
  }
  case Extend::uxtb16: {
    // Adding bytes 2 and 1 to 0x0001FFFF gives 0x00030000; the low half wraps to 0 without
    // disturbing the high one.
    r = ((add + (v & 0xFFU)) & 0xFFFFU) | ((add >> 16) + ((v >> 16) & 0xFFU)) << 16;
    break;
  }
  }
  m.st.r[op.a] = r;
  return kNext;
}

// d = kind (BitOp), c = Rm.
Status h_bitop(Machine &m, const Op &op) {
  const std::uint32_t v = m.st.r[op.c];
  std::uint32_t r = 0;
  switch (static_cast<BitOp>(op.d)) {
  // A zero input gives 32.
  case BitOp::clz: r = static_cast<std::uint32_t>(std::countl_zero(v)); break;
  case BitOp::rbit: {
    r = v;
    // Swaps neighbouring bits, then pairs, then nibbles, and lastly bytes: 1 goes through 2, 8 and
    // 0x80 to 0x80000000.
    r = ((r >> 1) & 0x55555555U) | ((r & 0x55555555U) << 1);
    r = ((r >> 2) & 0x33333333U) | ((r & 0x33333333U) << 2);
    r = ((r >> 4) & 0x0F0F0F0FU) | ((r & 0x0F0F0F0FU) << 4);
    r = __builtin_bswap32(r);
    break;
  }
  case BitOp::rev: r = __builtin_bswap32(v); break;
  // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
  case BitOp::rev16: r = ((v >> 8) & 0x00FF00FFU) | ((v & 0x00FF00FFU) << 8); break;
  case BitOp::revsh:
    // The swapped low halfword is sign-extended: 0x0080 becomes 0x8000, then 0xFFFF8000.
    r = static_cast<std::uint32_t>(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(((v & 0xFFU) << 8) | ((v >> 8) & 0xFFU))));
    break;
  }
  m.st.r[op.a] = r;
  return kNext;
}

// SSAT/USAT: b = Rn, d = shift type, imm = shift amount, imm2 = saturate
// to (SSAT: imm2 bits, USAT: imm2 bits).
Status h_ssat(Machine &m, const Op &op) {
  const auto v = static_cast<std::int32_t>(shift(m.st.r[op.b], op.d, op.imm, m.st.c));
  bool sat = false;
  m.st.r[op.a] = static_cast<std::uint32_t>(signed_sat(v, op.imm2, sat));
  // Q is sticky: a result in range leaves an earlier 1 in place.
  if (sat) m.st.q = 1;
  return kNext;
}
Status h_usat(Machine &m, const Op &op) {
  // The shifted operand is read as signed, so 0xFFFFFFFF is -1 and saturates to 0.
  const auto v = static_cast<std::int32_t>(shift(m.st.r[op.b], op.d, op.imm, m.st.c));
  bool sat = false;
  m.st.r[op.a] = static_cast<std::uint32_t>(unsigned_sat(v, op.imm2, sat));
  if (sat) m.st.q = 1;
  return kNext;
}
Status h_ssat16(Machine &m, const Op &op) {
  const std::uint32_t v = m.st.r[op.b];
  bool sat = false;
  const auto lo = signed_sat(static_cast<std::int16_t>(v), op.imm2, sat);
  const auto hi = signed_sat(static_cast<std::int16_t>(v >> 16), op.imm2, sat);
  // A negative low lane has ones in its upper bits, which would overwrite the high lane without
  // the mask.
  m.st.r[op.a] = (static_cast<std::uint32_t>(lo) & 0xFFFFU) | static_cast<std::uint32_t>(hi) << 16;
  if (sat) m.st.q = 1;
  return kNext;
}
Status h_usat16(Machine &m, const Op &op) {
  const std::uint32_t v = m.st.r[op.b];
  bool sat = false;
  const auto lo = unsigned_sat(static_cast<std::int16_t>(v), op.imm2, sat);
  const auto hi = unsigned_sat(static_cast<std::int16_t>(v >> 16), op.imm2, sat);
  m.st.r[op.a] = (static_cast<std::uint32_t>(lo) & 0xFFFFU) | static_cast<std::uint32_t>(hi) << 16;
  if (sat) m.st.q = 1;
  return kNext;
}

// PKHBT (d = 0: Rn's bottom, shifted Rm's top) and PKHTB (d = 1).
Status h_pkh(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b];
  const std::uint32_t s = shift(m.st.r[op.c], op.d ? kAsr : kLsl, op.imm, m.st.c);
  m.st.r[op.a] = op.d ? (n & 0xFFFF0000U) | (s & 0xFFFFU) : (s & 0xFFFF0000U) | (n & 0xFFFFU);
  return kNext;
}

Status h_sel(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b], mm = m.st.r[op.c];
  std::uint32_t r = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint32_t lane = 0xFFU << (8 * i);
    // GE bit i picks byte i from Rn when set, from Rm when clear. h_parallel sets GE bits in pairs
    // for 16-bit lanes, so a GE of 0011 takes the whole low halfword from Rn.
    r |= ((m.st.ge >> i) & 1U) ? n & lane : mm & lane;
  }
  m.st.r[op.a] = r;
  return kNext;
}

} // namespace vboard::engine
