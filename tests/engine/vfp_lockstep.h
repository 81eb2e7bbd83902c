// Lockstep of the FPU's data-processing instructions against the reference:
// random encodings of one instruction class, each run on many operand sets
// biased to where floating point goes wrong (zeros, denormals, infinities,
// signalling and quiet NaNs, the edges of the normal range, half-way
// roundings, integer conversion limits) under random FPSCR modes, with all
// 32 registers and FPSCR compared after each.
//
// VFP_LOCKSTEP_CASES sets the cases per class (default 4000: a few seconds
// for the whole suite); VFP_LOCKSTEP_SEED a fixed seed (default: fixed per
// class, so a failure repeats).
#pragma once

#include "engine/vfp_reference.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace vfp_test {

using vboard::engine::VfpOp;

class Rng {
public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint32_t bits() { return static_cast<std::uint32_t>(gen_()); }
  std::uint32_t below(std::uint32_t n) { return bits() % n; }
  bool one_in(std::uint32_t n) { return below(n) == 0; }

private:
  std::mt19937_64 gen_;
};

inline std::uint32_t make(std::uint32_t sign, std::uint32_t exp, std::uint32_t frac) {
  return (sign << 31) | ((exp & 0xFFU) << 23) | (frac & 0x7FFFFFU);
}

// A significand with few bits set or all set, or random: the ones that
// sit on or next to a rounding boundary.
inline std::uint32_t fraction(Rng &rng) {
  switch (rng.below(6)) {
  case 0:
    return 0;
  case 1:
    return 0x7FFFFFU;
  case 2:
    return 1U << rng.below(23);
  case 3:
    return 0x7FFFFFU >> rng.below(23);
  default:
    return rng.bits() & 0x7FFFFFU;
  }
}

inline std::uint32_t float_operand(Rng &rng) {
  const std::uint32_t sign = rng.bits() & 1U;
  switch (rng.below(16)) {
  case 0:
    return make(sign, 0, 0); // zero
  case 1:
    return make(sign, 0, fraction(rng) | 1U); // denormal
  case 2:
    return make(sign, 0xFF, 0); // infinity
  case 3:
    return make(sign, 0xFF, 0x400000U | fraction(rng)); // quiet NaN
  case 4:
    return make(sign, 0xFF, (fraction(rng) & 0x3FFFFFU) | 1U); // signalling NaN
  case 5:
    return make(sign, 1 + rng.below(3), fraction(rng)); // smallest normals
  case 6:
    return make(sign, 252 + rng.below(3), fraction(rng)); // largest normals
  case 7:
    return make(sign, 127 + rng.below(8), fraction(rng) & 0x7F0000U); // small numbers
  case 8:
    return make(sign, 150 + rng.below(12), fraction(rng)); // near 2^23..2^34: integers
  case 9:
    return make(sign, 100 + rng.below(54), fraction(rng));
  default:
    return make(sign, 1 + rng.below(254), fraction(rng));
  }
}

// A second operand that makes something happen with the first: equal or
// opposite (exact zero results), half an ulp away (ties), far apart
// (sticky bits), an exponent that lands the result at the edge of the
// normal range.
inline std::uint32_t related_operand(Rng &rng, std::uint32_t a) {
  const std::uint32_t exp = (a >> 23) & 0xFFU;
  switch (rng.below(8)) {
  case 0:
    return a;
  case 1:
    return a ^ 0x80000000U;
  case 2:
    return make(rng.bits() & 1U, exp > 24 ? exp - 24 : 0, rng.one_in(2) ? 0 : 1U);
  case 3:
    return (a ^ (rng.bits() & 0x80000000U)) + (rng.one_in(2) ? 1U : 0xFFFFFFFFU);
  case 4:
    return make(rng.bits() & 1U, 254 - (exp % 128) - rng.below(3), fraction(rng));
  case 5:
    return make(rng.bits() & 1U, (254 - exp) % 256, fraction(rng)); // product near 2^0..
  default:
    return make(rng.bits() & 1U, exp + rng.below(60) - 30, fraction(rng));
  }
}

// An integer or fixed-point bit pattern: limits, powers of two and their
// neighbours (where int to float rounds), random.
inline std::uint32_t integer_operand(Rng &rng) {
  switch (rng.below(6)) {
  case 0:
    return 0x80000000U + rng.below(3) - 1U;
  case 1:
    return 0x7FFFFFFFU - rng.below(3);
  case 2:
    return (1U << rng.below(32)) + rng.below(5) - 2U;
  case 3:
    return (rng.bits() >> rng.below(32)) | (rng.one_in(2) ? 0xFFFF0000U : 0U);
  default:
    return rng.bits();
  }
}

// Random modes; the cumulative flags mostly clear, so that the ones raised
// show.
inline std::uint32_t random_fpscr(Rng &rng) {
  std::uint32_t fpscr = rng.bits() & (0xF7C00000U);
  if (rng.one_in(2)) fpscr &= ~(3U << 22); // round to nearest: the fast path's case
  if (rng.one_in(5)) fpscr |= rng.bits() & 0x9FU;
  return fpscr;
}

// 1110 1110 opc1 (with D) Vn | Vd 1010 N op M 0 Vm: `nfield` is Vn:N (a
// register, or opc2:T for the opc1 = 1x11 forms), d and m registers.
inline std::uint32_t encode(std::uint32_t opc1, std::uint32_t nfield, bool op, std::uint32_t d,
                            std::uint32_t m) {
  const std::uint32_t hw1 =
      0xEE00U | ((opc1 & 0xBU) << 4) | ((d & 1U) << 6) | ((nfield >> 1) & 0xFU);
  const std::uint32_t hw2 = ((d >> 1) << 12) | 0x0A00U | ((nfield & 1U) << 7) | (op ? 0x40U : 0U) |
                            ((m & 1U) << 5) | (m >> 1);
  return (hw1 << 16) | hw2;
}

inline std::string describe(std::uint32_t insn, const VfpOp &op, const FpRegs &before,
                            const FpRegs &ours, const FpRegs &reference) {
  std::string out = fmt::format(
      "{} (0x{:08X}) d=s{} n=s{} m=s{}\n  before: s{}=0x{:08X} s{}=0x{:08X} s{}=0x{:08X} "
      "FPSCR=0x{:08X}\n",
      vboard::engine::vfp_mnemonic(op), insn, op.d, op.n, op.m, op.d, before.s[op.d], op.n,
      before.s[op.n], op.m, before.s[op.m], before.fpscr);
  out += fmt::format("  engine:    s{}=0x{:08X} FPSCR=0x{:08X}\n", op.d, ours.s[op.d], ours.fpscr);
  out += fmt::format("  reference: s{}=0x{:08X} FPSCR=0x{:08X}\n", op.d, reference.s[op.d],
                     reference.fpscr);
  for (std::size_t i = 0; i < 32; ++i)
    if (ours.s[i] != reference.s[i] && i != op.d)
      out += fmt::format("  s{} differs: engine 0x{:08X}, reference 0x{:08X}\n", i, ours.s[i],
                         reference.s[i]);
  return out;
}

inline std::uint32_t env_number(const char *name, std::uint32_t fallback) {
  const char *v = std::getenv(name);
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

// Sets the operands of one case: all 32 registers and FPSCR are random
// already.
using Operands = std::function<void(Rng &, const VfpOp &, FpRegs &)>;

// Where the reference is known to break the architecture's documented
// behaviour: true for such a case, with `documented` set to what the
// manual's pseudocode gives (checked instead of the reference's result).
using Departure = std::function<bool(const VfpOp &, const FpRegs &before, FpRegs &documented)>;

struct LockstepResult {
  std::uint32_t cases = 0;
  std::uint32_t departures = 0; // cases checked against the documentation
};

// Runs `cases` cases of the class whose encodings `encoding` draws.
inline LockstepResult lockstep(std::string_view name,
                               const std::function<std::uint32_t(Rng &)> &encoding,
                               const Operands &operands, const Departure &departure = {}) {
  ReferenceFpu reference;
  const std::uint32_t cases = env_number("VFP_LOCKSTEP_CASES", 4000);
  Rng rng(env_number("VFP_LOCKSTEP_SEED",
                     static_cast<std::uint32_t>(std::hash<std::string_view>{}(name))));
  constexpr std::uint32_t kPerEncoding = 16;
  LockstepResult result;
  int failures = 0;
  while (result.cases < cases && failures < 10) {
    const std::uint32_t insn = encoding(rng);
    VfpOp op;
    if (!vboard::engine::vfp_decode(insn, op)) {
      ADD_FAILURE() << fmt::format("{}: 0x{:08X} does not decode", name, insn);
      return result;
    }
    reference.load(insn);
    for (std::uint32_t k = 0; k < kPerEncoding; ++k, ++result.cases) {
      FpRegs before;
      for (auto &s : before.s)
        s = float_operand(rng);
      before.fpscr = random_fpscr(rng);
      operands(rng, op, before);
      FpRegs theirs = before;
      if (!reference.run(theirs)) {
        ADD_FAILURE() << fmt::format("{}: the reference took 0x{:08X} as undefined", name, insn);
        return result;
      }
      FpRegs ours = before;
      vboard::engine::vfp_execute(op, ours);
      FpRegs documented;
      if (departure && departure(op, before, documented)) {
        ++result.departures;
        theirs = documented;
      }
      if (ours.s != theirs.s || ours.fpscr != theirs.fpscr) {
        ++failures;
        ADD_FAILURE() << name << ": " << describe(insn, op, before, ours, theirs);
      }
    }
  }
  return result;
}

// Operands for Sd = f(Sn, Sm) (and Sd itself for the accumulating forms).
inline void binary_operands(Rng &rng, const VfpOp &op, FpRegs &r) {
  if (rng.one_in(2)) r.s[op.m] = related_operand(rng, r.s[op.n]);
  if (rng.one_in(3)) r.s[op.d] = related_operand(rng, r.s[rng.one_in(2) ? op.n : op.m]);
}

inline void no_operands(Rng &, const VfpOp &, FpRegs &) {}

} // namespace vfp_test
