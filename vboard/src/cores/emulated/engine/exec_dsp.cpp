// The DSP extension's SIMD arithmetic: the parallel add and subtract family
// (signed and unsigned, plain with GE flags, saturating, halving) and the
// saturating QADD/QSUB/QDADD/QDSUB.
#include "executor.h"

namespace vboard::engine {

namespace {

std::int32_t sat(std::int64_t v, std::int64_t lo, std::int64_t hi, bool &q) {
  if (v > hi) {
    q = true;
    return static_cast<std::int32_t>(hi);
  }
  if (v < lo) {
    q = true;
    return static_cast<std::int32_t>(lo);
  }
  return static_cast<std::int32_t>(v);
}

} // namespace

// d = Parallel (ADD8, ADD16, ASX, SAX, SUB8, SUB16), imm = Prefix.
Status h_parallel(Machine &m, const Op &op) {
  const std::uint32_t x = m.st.r[op.b], y = m.st.r[op.c];
  const auto kind = static_cast<Parallel>(op.d);
  const auto prefix = static_cast<Prefix>(op.imm);
  const bool is_signed = prefix == Prefix::s || prefix == Prefix::q || prefix == Prefix::sh;
  const bool bytes = kind == Parallel::add8 || kind == Parallel::sub8;
  const unsigned width = bytes ? 8 : 16, lanes = bytes ? 4 : 2;
  const std::uint32_t mask = (1U << width) - 1U;
  std::uint32_t result = 0, ge = 0;
  for (unsigned i = 0; i < lanes; ++i) {
    // The operand lanes this result lane combines, and whether it adds.
    unsigned yi = i;
    bool add = kind == Parallel::add8 || kind == Parallel::add16;
    if (kind == Parallel::asx) {
      yi = 1 - i;
      add = i == 1;
    } else if (kind == Parallel::sax) {
      yi = 1 - i;
      add = i == 0;
    }
    const std::uint32_t xl = (x >> (i * width)) & mask, yl = (y >> (yi * width)) & mask;
    std::int32_t a = static_cast<std::int32_t>(xl), b = static_cast<std::int32_t>(yl);
    if (is_signed) {
      a = bytes ? static_cast<std::int8_t>(xl) : static_cast<std::int16_t>(xl);
      b = bytes ? static_cast<std::int8_t>(yl) : static_cast<std::int16_t>(yl);
    }
    const std::int32_t r = add ? a + b : a - b;
    std::int32_t out = r;
    bool ge_lane = false;
    bool q = false;
    switch (prefix) {
    case Prefix::s: ge_lane = r >= 0; break;
    case Prefix::u: ge_lane = add ? r >= (1 << width) : r >= 0; break;
    case Prefix::q: out = sat(r, -(1 << (width - 1)), (1 << (width - 1)) - 1, q); break;
    case Prefix::uq: out = sat(r, 0, (1 << width) - 1, q); break;
    case Prefix::sh:
    case Prefix::uh: out = r >> 1; break;
    }
    result |= (static_cast<std::uint32_t>(out) & mask) << (i * width);
    if (ge_lane) ge |= bytes ? 1U << i : 3U << (2 * i);
  }
  m.st.r[op.a] = result;
  if (prefix == Prefix::s || prefix == Prefix::u) m.st.ge = ge;
  return kNext;
}

// d = QAdd: QADD, QSUB, QDADD, QDSUB (Rd = Rm op Rn, doubled Rn for the D forms).
Status h_qadd(Machine &m, const Op &op) {
  constexpr std::int64_t lo = INT32_MIN, hi = INT32_MAX;
  bool q = false;
  const auto kind = static_cast<QAdd>(op.d);
  std::int64_t n = static_cast<std::int32_t>(m.st.r[op.b]);
  const std::int64_t mm = static_cast<std::int32_t>(m.st.r[op.c]);
  if (kind == QAdd::qdadd || kind == QAdd::qdsub) n = sat(2 * n, lo, hi, q);
  const bool sub = kind == QAdd::qsub || kind == QAdd::qdsub;
  m.st.r[op.a] = static_cast<std::uint32_t>(sat(sub ? mm - n : mm + n, lo, hi, q));
  if (q) m.st.q = 1;
  return kNext;
}

} // namespace vboard::engine
