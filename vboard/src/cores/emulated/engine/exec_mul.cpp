// Multiplies, multiply-accumulates (32-bit, long, halfword, dual, most
// significant word), the sum of absolute differences and the divides.
#include "executor.h"
#include "timing.h"

namespace vboard::engine {

namespace {

std::int32_t sx(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::int32_t lo16(std::uint32_t v) { return static_cast<std::int16_t>(v); }
std::int32_t hi16(std::uint32_t v) { return static_cast<std::int16_t>(v >> 16); }
std::uint32_t ux(std::int64_t v) { return static_cast<std::uint32_t>(v); }

std::uint64_t pair(const CpuState &s, unsigned lo, unsigned hi) {
  return std::uint64_t{s.r[hi]} << 32 | s.r[lo];
}
void set_pair(CpuState &s, unsigned lo, unsigned hi, std::uint64_t v) {
  s.r[lo] = static_cast<std::uint32_t>(v);
  s.r[hi] = static_cast<std::uint32_t>(v >> 32);
}

} // namespace

// MUL; imm = 2 for the 16-bit MULS, which sets N and Z outside an IT block.
Status h_mul(Machine &m, const Op &op) {
  const std::uint32_t r = m.st.r[op.b] * m.st.r[op.c];
  m.st.r[op.a] = r;
  if (op.imm == 2 && !m.in_it()) m.set_nz(r);
  return kNext;
}
Status h_mla(Machine &m, const Op &op) {
  m.st.r[op.a] = m.st.r[op.b] * m.st.r[op.c] + m.st.r[op.d];
  return kNext;
}
Status h_mls(Machine &m, const Op &op) {
  m.st.r[op.a] = m.st.r[op.d] - m.st.r[op.b] * m.st.r[op.c];
  return kNext;
}

// a = RdLo, d = RdHi, imm2 = LongMul.
Status h_long(Machine &m, const Op &op) {
  CpuState &s = m.st;
  const std::uint32_t n = s.r[op.b], mm = s.r[op.c];
  std::uint64_t r = 0;
  switch (static_cast<LongMul>(op.imm2)) {
  case LongMul::smull:
    r = static_cast<std::uint64_t>(std::int64_t{sx(n)} * sx(mm));
    break;
  case LongMul::umull:
    r = std::uint64_t{n} * mm;
    break;
  case LongMul::smlal:
    r = static_cast<std::uint64_t>(std::int64_t{sx(n)} * sx(mm)) + pair(s, op.a, op.d);
    break;
  case LongMul::umlal:
    r = std::uint64_t{n} * mm + pair(s, op.a, op.d);
    break;
  case LongMul::umaal:
    r = std::uint64_t{n} * mm + s.r[op.a] + s.r[op.d];
    break;
  }
  set_pair(s, op.a, op.d, r);
  return kNext;
}

// d = 1 for SDIV. Divide by zero gives 0, or DIVBYZERO when trapped.
Status h_div(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b], d = m.st.r[op.c];
  if (d == 0) {
    if (m.div0_trap()) return m.fault(FaultKind::divbyzero);
    m.cycles += divide_cycles(n, d, op.d != 0) - 1U;
    m.st.r[op.a] = 0;
    return kNext;
  }
  m.cycles += divide_cycles(n, d, op.d != 0) - 1U;
  if (op.d) {
    if (n == 0x80000000U && d == 0xFFFFFFFFU)
      m.st.r[op.a] = n; // the only overflow: no fault, the dividend
    else
      m.st.r[op.a] = static_cast<std::uint32_t>(sx(n) / sx(d));
  } else {
    m.st.r[op.a] = n / d;
  }
  return kNext;
}

// SMLA<x><y> / SMUL<x><y>: imm bit 0 = N top, bit 1 = M top; d = Ra or 15.
Status h_smlaxy(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b], mm = m.st.r[op.c];
  const std::int64_t p =
      std::int64_t{(op.imm & 1U) ? hi16(n) : lo16(n)} * ((op.imm & 2U) ? hi16(mm) : lo16(mm));
  if (op.d == 15) {
    m.st.r[op.a] = ux(p);
    return kNext;
  }
  const std::int64_t r = p + sx(m.st.r[op.d]);
  if (r != sx(ux(r))) m.st.q = 1;
  m.st.r[op.a] = ux(r);
  return kNext;
}

// SMLAW<y> / SMULW<y>: imm = M top; d = Ra or 15.
Status h_smlawy(Machine &m, const Op &op) {
  const std::uint32_t mm = m.st.r[op.c];
  const std::int64_t p = (std::int64_t{sx(m.st.r[op.b])} * (op.imm ? hi16(mm) : lo16(mm))) >> 16;
  if (op.d == 15) {
    m.st.r[op.a] = ux(p);
    return kNext;
  }
  const std::int64_t r = p + sx(m.st.r[op.d]);
  if (r != sx(ux(r))) m.st.q = 1;
  m.st.r[op.a] = ux(r);
  return kNext;
}

// SMLAD/SMUAD/SMLSD/SMUSD: imm bit 0 = X (swap M's halves), bit 1 =
// subtract; d = Ra or 15.
Status h_smlad(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b];
  std::uint32_t mm = m.st.r[op.c];
  if (op.imm & 1U) mm = mm >> 16 | mm << 16;
  const std::int64_t p1 = std::int64_t{lo16(n)} * lo16(mm);
  const std::int64_t p2 = std::int64_t{hi16(n)} * hi16(mm);
  std::int64_t r = (op.imm & 2U) ? p1 - p2 : p1 + p2;
  if (op.d != 15) r += sx(m.st.r[op.d]);
  if (r != sx(ux(r))) m.st.q = 1;
  m.st.r[op.a] = ux(r);
  return kNext;
}

// SMMLA/SMMLS/SMMUL: imm bit 0 = round, bit 1 = subtract; d = Ra or 15.
Status h_smmla(Machine &m, const Op &op) {
  // Bits 63:32 of the exact sum are those of the sum modulo 2^64, which
  // unsigned arithmetic gives without overflowing.
  const auto p = static_cast<std::uint64_t>(std::int64_t{sx(m.st.r[op.b])} * sx(m.st.r[op.c]));
  const std::uint64_t acc = op.d == 15 ? 0 : std::uint64_t{m.st.r[op.d]} << 32;
  std::uint64_t r = (op.imm & 2U) ? acc - p : acc + p;
  if (op.imm & 1U) r += 0x80000000ULL;
  m.st.r[op.a] = static_cast<std::uint32_t>(r >> 32);
  return kNext;
}

// SMLAL<x><y>: a = RdLo, d = RdHi, imm bit 0 = N top, bit 1 = M top.
Status h_smlalxy(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b], mm = m.st.r[op.c];
  const std::int64_t p =
      std::int64_t{(op.imm & 1U) ? hi16(n) : lo16(n)} * ((op.imm & 2U) ? hi16(mm) : lo16(mm));
  set_pair(m.st, op.a, op.d, pair(m.st, op.a, op.d) + static_cast<std::uint64_t>(p));
  return kNext;
}

// SMLALD/SMLSLD: a = RdLo, d = RdHi, imm bit 0 = X, bit 1 = subtract.
Status h_smlald(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b];
  std::uint32_t mm = m.st.r[op.c];
  if (op.imm & 1U) mm = mm >> 16 | mm << 16;
  const std::int64_t p1 = std::int64_t{lo16(n)} * lo16(mm);
  const std::int64_t p2 = std::int64_t{hi16(n)} * hi16(mm);
  const std::int64_t p = (op.imm & 2U) ? p1 - p2 : p1 + p2;
  set_pair(m.st, op.a, op.d, pair(m.st, op.a, op.d) + static_cast<std::uint64_t>(p));
  return kNext;
}

// USAD8 / USADA8: d = Ra or 15.
Status h_usad8(Machine &m, const Op &op) {
  const std::uint32_t n = m.st.r[op.b], mm = m.st.r[op.c];
  std::uint32_t r = op.d == 15 ? 0U : m.st.r[op.d];
  for (unsigned i = 0; i < 32; i += 8) {
    const auto x = static_cast<std::int32_t>((n >> i) & 0xFFU);
    const auto y = static_cast<std::int32_t>((mm >> i) & 0xFFU);
    r += static_cast<std::uint32_t>(x > y ? x - y : y - x);
  }
  m.st.r[op.a] = r;
  return kNext;
}

} // namespace vboard::engine
