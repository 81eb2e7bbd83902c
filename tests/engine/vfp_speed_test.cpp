// How long an FPU instruction takes the engine, decoded once and run many
// times, on the host fast path (round to nearest, normal operands) and on
// the exact path (another rounding mode). Prints figures; asserts nothing
// about time.
#include "../../vboard/src/cores/emulated/engine/vfp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace {

using vboard::engine::FpRegs;
using vboard::engine::VfpOp;

// The thread's own CPU time: on a shared machine wall time counts the
// other jobs too.
double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double ns_per_run(std::uint32_t insn, std::uint32_t fpscr, std::uint32_t iterations) {
  VfpOp op;
  if (!vboard::engine::vfp_decode(insn, op)) return -1;
  FpRegs fp;
  // s0 = s1 op s2 (or s0 += s1 * s2), with s1 stepping through normal
  // values so that the work is not the same every time.
  fp.s[0] = 0x3F800000U;
  fp.s[2] = 0x3FC00000U; // 1.5
  const double start = cpu_ns();
  for (std::uint32_t i = 0; i < iterations; ++i) {
    fp.s[1] = 0x3F800000U + ((i * 2654435761U) & 0x007FFFFFU);
    fp.fpscr = fpscr;
    vboard::engine::vfp_execute(op, fp);
  }
  const double elapsed = cpu_ns() - start;
  // Keep the result observable.
  if (fp.s[0] == 0xFFFFFFFFU) fmt::print("");
  return elapsed / iterations;
}

TEST(VfpSpeed, PrintsNanosecondsPerInstruction) {
  const struct {
    const char *name;
    std::uint32_t insn;
  } cases[] = {
      {"vadd.f32 s0, s1, s2", 0xEE300A81U}, {"vmul.f32 s0, s1, s2", 0xEE200A81U},
      {"vdiv.f32 s0, s1, s2", 0xEE800A81U}, {"vsqrt.f32 s0, s1", 0xEEB10AE0U},
      {"vmla.f32 s0, s1, s2", 0xEE000A81U}, {"vfma.f32 s0, s1, s2", 0xEEA00A81U},
      {"vcvt.s32.f32 s0, s1", 0xEEBD0AE0U}, {"vcmpe.f32 s0, s1", 0xEEB40AE0U},
  };
  constexpr std::uint32_t kIterations = 1U << 20;
  fmt::print("{:<24} {:>12} {:>12}\n", "CPU ns per instruction", "nearest", "toward zero");
  for (const auto &c : cases) {
    const double fast = ns_per_run(c.insn, 0, kIterations);
    const double exact = ns_per_run(c.insn, 3U << 22, kIterations);
    fmt::print("{:<24} {:>12.1f} {:>12.1f}\n", c.name, fast, exact);
  }
}

} // namespace
