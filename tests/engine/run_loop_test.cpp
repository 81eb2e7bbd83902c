// The run loop's fast path, taken by a plain run (no breakpoint, watchpoint
// or single step, outside IT blocks), against single steps, which take the
// careful path one instruction at a time: every stop of a run by cycle
// budget must land on the instruction and the cycle the steps reach, with
// the same state. Over random streams of every encoding class and over the
// test image's compiled code with the flash wait states on; then the places
// where the fast path's shortcuts could go wrong: code written after it was
// decoded (by the program and by a debugger), a breakpoint set in code
// already run, IT blocks and a 32-bit instruction across a page's end, a
// fault in the middle of straight-line code.
#include "generators.h"

#include "vboard/emulated/elf_image.h"

#include <gtest/gtest.h>

namespace lockstep {
namespace {

using vboard::engine::CpuState;
using vboard::engine::Stop;

constexpr std::uint32_t kLatency5 = 5, kPrefetch = 1U << 8, kIcache = 1U << 9, kDcache = 1U << 10;

// Stops after which the instruction has retired and a run goes on.
bool retired(const Stop &s) {
  return s.reason == StopReason::step || s.reason == StopReason::system ||
         s.reason == StopReason::hint || s.reason == StopReason::svc ||
         s.reason == StopReason::sleep || s.reason == StopReason::budget;
}

std::string stop_text(const Stop &s) {
  return fmt::format("reason {} fault {} pc {:08x} addr {:08x}", static_cast<int>(s.reason),
                     static_cast<int>(s.fault), s.pc, s.addr);
}

// One engine over its own copy of flash and SRAM.
struct Side {
  std::vector<std::uint8_t> flash = nop_flash(), sram = std::vector<std::uint8_t>(kSramSize);
  Engine e;
  Side() {
    e.map_flash(flash.data(), kFlashSize);
    e.map_sram(sram.data(), kSramSize);
  }
  void configure(std::uint32_t acr) {
    vboard::engine::SystemConfig cfg;
    cfg.cpacr = 0xFU << 20;
    cfg.flash_acr = acr;
    e.configure(cfg);
  }
};

// What differs between the stepped engine and the one run by budgets.
std::string differences(Side &stepped, Side &run) {
  const CpuState &a = stepped.e.state(), &b = run.e.state();
  std::string d;
  for (unsigned i = 0; i < 16; ++i)
    if (a.r[i] != b.r[i]) d += fmt::format(" r{}: {:08x} / {:08x}", i, a.r[i], b.r[i]);
  if (a.xpsr() != b.xpsr()) d += fmt::format(" xpsr: {:08x} / {:08x}", a.xpsr(), b.xpsr());
  if (a.fp.s != b.fp.s) d += " s0-s31";
  if (a.fp.fpscr != b.fp.fpscr) d += fmt::format(" fpscr: {:08x} / {:08x}", a.fp.fpscr, b.fp.fpscr);
  if (a.control != b.control || a.sp_other != b.sp_other) d += " control or the other SP";
  if (stepped.e.cycles() != run.e.cycles())
    d += fmt::format(" cycles: {} / {}", stepped.e.cycles(), run.e.cycles());
  if (stepped.e.instructions() != run.e.instructions())
    d += fmt::format(" instructions: {} / {}", stepped.e.instructions(), run.e.instructions());
  if (stepped.e.branched() != run.e.branched()) d += " pending refill";
  if (stepped.sram != run.sram) d += " SRAM";
  return d.empty() ? d : "stepped / run:" + d;
}

// Runs `run` by random budgets of 1 to `max_budget` cycles, stepping
// `stepped` to the same instruction count after each stop and comparing,
// until a stop that ends the run (a fault, BKPT) or `limit` instructions.
// Returns what went wrong, or nothing.
std::string drive(Side &stepped, Side &run, Gen &g, std::uint32_t max_budget, std::uint64_t limit) {
  for (;;) {
    const std::uint64_t end = run.e.cycles() + 1 + g.u(max_budget);
    const Stop sb = run.e.run(end - run.e.cycles());
    while (stepped.e.instructions() < run.e.instructions()) {
      // Every instruction the run ran started before the budget's end.
      if (stepped.e.cycles() >= end)
        return fmt::format("the run went on past its budget's end (cycle {}) at {:08x}", end,
                           stepped.e.state().r[15]);
      const Stop sa = stepped.e.step();
      if (!retired(sa))
        return fmt::format("the stepped engine stopped ({}) at instruction {}, the run at {} ({})",
                           stop_text(sa), stepped.e.instructions(), run.e.instructions(),
                           stop_text(sb));
    }
    if (std::string d = differences(stepped, run); !d.empty())
      return fmt::format("after a run's stop ({}): {}", stop_text(sb), d);
    // A budget stop lands on the first instruction that starts at or after
    // the budget's end.
    if (sb.reason == StopReason::budget && run.e.cycles() < end)
      return fmt::format("the run stopped for its budget at cycle {}, before its end ({})",
                         run.e.cycles(), end);
    if (!retired(sb)) {
      // Not retired: the stepped engine's next step stops the same way.
      const Stop sa = stepped.e.step();
      if (sa.reason != sb.reason || sa.fault != sb.fault || sa.pc != sb.pc || sa.addr != sb.addr)
        return fmt::format("stepped: {}, run: {}", stop_text(sa), stop_text(sb));
      std::string d = differences(stepped, run);
      return d.empty() ? d : "after the final stop: " + d;
    }
    if (run.e.instructions() >= limit) return {};
  }
}

void start(Side &s, const Trial &t, std::uint32_t acr) {
  s.configure(acr);
  s.e.write_memory(kCodeAddr, t.code.data(), static_cast<std::uint32_t>(t.code.size() * 2));
  fill_memory(s.sram.data(), t);
  s.e.write_memory(kSramBase, s.sram.data(), kFillBytes); // drops nothing, keeps the decode
  CpuState &st = s.e.state();
  st.r = t.init.r;
  st.r[15] = kCodeAddr;
  st.set_xpsr_flags(t.init.xpsr);
  st.fp.s = t.init.s;
  st.fp.fpscr = t.init.fpscr;
  st.set_control(t.init.control);
}

struct Class {
  const char *name;
  Generator gen;
};

const Class kClasses[] = {
    {"ShiftAddSubMovCmp16", shift_add_sub_mov_cmp16},
    {"DataProcessing16", data_processing16},
    {"HighRegisters16", high_registers16},
    {"LoadStore16", load_store16},
    {"Misc16", misc16},
    {"LoadStoreMultiple16", multiple16},
    {"Branches16", branches16},
    {"DataProcessingModifiedImmediate", dp_modified_immediate},
    {"DataProcessingPlainImmediate", dp_plain_immediate},
    {"DataProcessingShiftedRegister", dp_shifted_register},
    {"RegisterShiftsAndExtends", register_shifts_extends},
    {"ParallelAddSubtract", parallel},
    {"SaturatingReverseSelectClz", misc_register},
    {"Multiply", multiply},
    {"LongMultiplyDivide", long_multiply_divide},
    {"LoadStoreSingle32", load_store32},
    {"DualExclusiveTable", dual_exclusive_table},
    {"LoadStoreMultiple32", multiple32},
    {"BranchesAndControl32", branches_and_control32},
    {"RegisterBranches", register_branches},
    {"ItBlocks", it_block},
    {"FpTransfers", fp_transfers},
};

class RunLoop : public ::testing::TestWithParam<Class> {};

// Streams of eight instructions of the class (IT blocks mixed with plain
// code), each trial under one of the flash interface's settings.
TEST_P(RunLoop, StopsByBudgetWhereSingleStepsDo) {
  const Class &c = GetParam();
  Gen g(0x2B10C000U + std::hash<std::string>{}(c.name));
  constexpr std::uint32_t kAcr[] = {0, kLatency5 | kPrefetch, kLatency5 | kPrefetch | kIcache, 3};
  const unsigned trials = iterations(300);
  unsigned failures = 0;
  for (unsigned i = 0; i < trials && failures < 3; ++i) {
    Trial t = g.start();
    for (unsigned k = 0; k < 8; ++k)
      (k % 3 == 2 ? it_block : c.gen)(g, t);
    const std::uint32_t acr = kAcr[g.u(4)];
    Side stepped, run;
    start(stepped, t, acr);
    start(run, t, acr);
    if (std::string m = drive(stepped, run, g, 8, 40); !m.empty()) {
      ADD_FAILURE() << c.name << " trial " << i << " (FLASH_ACR " << acr << "): " << m;
      ++failures;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, RunLoop, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<Class> &p) {
                           return std::string(p.param.name);
                         });

#ifdef VBOARD_TEST_IMAGE
// The test image's compute() (integer and FPU rounds, a loop the compiler
// made) from its call to its return, with the wait states, prefetch and
// caches as the product sets them, and without.
TEST(RunLoop, RunsCompiledCodeAsSingleStepsDo) {
  const vboard::ElfImage elf = vboard::ElfImage::load(VBOARD_TEST_IMAGE);
  std::uint32_t compute = 0;
  for (const vboard::ElfSymbol &s : elf.symbols())
    if (s.function && s.name.find("compute") != std::string::npos) compute = s.address;
  ASSERT_NE(compute, 0U) << "test image: no compute()";
  constexpr std::uint32_t kReturn = kSramBase + 0x18000; // a BKPT, clear of the image's data
  for (const std::uint32_t acr : {0U, kLatency5 | kPrefetch | kIcache | kDcache, kLatency5}) {
    Side stepped, run;
    for (Side *s : {&stepped, &run}) {
      for (const auto &seg : elf.segments())
        if (seg.load_address - kFlashBase < kFlashSize)
          s->e.write_memory(seg.load_address, seg.bytes.data(),
                            static_cast<std::uint32_t>(seg.bytes.size()));
      const std::uint16_t bkpt = 0xBE00;
      s->e.write_memory(kReturn, &bkpt, 2);
      s->configure(acr);
      CpuState &st = s->e.state();
      st.r[0] = 200; // rounds
      st.r[13] = kSramBase + 0x10000;
      st.r[14] = kReturn | 1U;
      st.r[15] = compute;
    }
    Gen g(acr);
    const std::string m = drive(stepped, run, g, 40, 1'000'000);
    EXPECT_EQ(m, "") << "FLASH_ACR " << acr;
    EXPECT_EQ(run.e.state().r[15], kReturn) << "FLASH_ACR " << acr;
    EXPECT_GT(run.e.instructions(), 200U * 10) << "FLASH_ACR " << acr;
  }
}
#endif

// ---------------------------------------------------------------- cases

constexpr std::uint32_t kFlash = kFlashBase, kSram = kSramBase;

void put(Side &s, std::uint32_t addr, std::initializer_list<std::uint16_t> hws) {
  const std::vector<std::uint16_t> v(hws);
  s.e.write_memory(addr, v.data(), static_cast<std::uint32_t>(v.size() * 2));
}

TEST(RunLoop, CodeTheProgramRewritesRunsItsNewBytes) {
  Side s;
  s.configure(0);
  // A loop in SRAM whose store rewrites its first two instructions (decoded
  // on the first pass) as MOVS r0, #5; ADDS r2, r2, r0.
  put(s, kSram,
      {0x2007,   // MOVS r0, #7
       0x1812,   // ADDS r2, r2, r0
       0x6019,   // STR r1, [r3]
       0x3C01,   // SUBS r4, #1
       0xD1FA,   // BNE to the start
       0xBE00}); // BKPT
  CpuState &st = s.e.state();
  st.r[1] = 0x18122005;
  st.r[2] = 0;
  st.r[3] = kSram;
  st.r[4] = 2;
  st.r[15] = kSram;
  EXPECT_EQ(s.e.run(1000).reason, StopReason::bkpt);
  EXPECT_EQ(st.r[2], 7U + 5U);

  // A store over the next instruction in straight-line code, decoded by an
  // earlier run: STR r1, [r3] with r3 at the MOVS after it.
  put(s, kSram + 0x100, {0x6019, 0x2007, 0xBF00, 0xBE00});
  st.r[1] = 0xBF002007; // the same bytes: decodes everything once
  st.r[3] = kSram + 0x102;
  st.r[15] = kSram + 0x100;
  EXPECT_EQ(s.e.run(1000).reason, StopReason::bkpt);
  EXPECT_EQ(st.r[0], 7U);
  st.r[1] = 0xBF002009; // MOVS r0, #9
  st.r[15] = kSram + 0x100;
  EXPECT_EQ(s.e.run(1000).reason, StopReason::bkpt);
  EXPECT_EQ(st.r[0], 9U);
}

TEST(RunLoop, CodeADebuggerWritesRunsItsNewBytes) {
  Side s;
  s.configure(0);
  put(s, kFlash, {0x2007, 0xBF00, 0xBE00}); // MOVS r0, #7; NOP; BKPT
  // Decoded at its address and at the boot alias at 0.
  for (const std::uint32_t at : {kFlash, 0U}) {
    s.e.state().r[15] = at;
    s.e.run(1000);
    ASSERT_EQ(s.e.state().r[0], 7U);
  }
  put(s, kFlash, {0x2009}); // MOVS r0, #9
  for (const std::uint32_t at : {kFlash, 0U}) {
    s.e.state().r[0] = 0;
    s.e.state().r[15] = at;
    EXPECT_EQ(s.e.run(1000).reason, StopReason::bkpt);
    EXPECT_EQ(s.e.state().r[0], 9U) << "from " << at;
  }
}

TEST(RunLoop, ABreakpointSetInCodeAlreadyRunStopsThere) {
  Side s;
  s.configure(0);
  put(s, kFlash, {0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBE00});
  s.e.state().r[15] = kFlash;
  ASSERT_EQ(s.e.run(1000).reason, StopReason::bkpt);
  const std::uint64_t before = s.e.instructions();
  s.e.set_breakpoints({kFlash + 6});
  s.e.state().r[15] = kFlash;
  const Stop stop = s.e.run(1000);
  EXPECT_EQ(stop.reason, StopReason::breakpoint);
  EXPECT_EQ(s.e.state().r[15], kFlash + 6);
  EXPECT_EQ(s.e.instructions() - before, 3U);
  // Without it, the plain run goes on to the end.
  s.e.set_breakpoints({});
  EXPECT_EQ(s.e.run(1000).reason, StopReason::bkpt);
  EXPECT_EQ(s.e.instructions() - before, 5U);
}

// A 32-bit instruction on a page's last halfword, and an IT block across
// the next page's start, by one run and by runs of one cycle (a budget
// ending inside the block).
TEST(RunLoop, CodeAcrossAPageEdgeRunsAsSingleStepsDo) {
  for (const std::uint32_t budget : {1000U, 1U, 2U, 3U}) {
    Side stepped, run;
    for (Side *s : {&stepped, &run}) {
      s->configure(kLatency5 | kPrefetch);
      put(*s, kFlash + 0xFFE, {0xF100, 0x0001});  // ADD.W r0, r0, #1 across the edge
      put(*s, kFlash + 0x1002, {0x3001, 0xE7FF}); // ADDS r0, #1; B to the next
      put(*s, kFlash + 0x1FFA,
          {0x2800,   // CMP r0, #0 (Z clear)
           0xBF14,   // ITE NE at the page's end
           0x2101,   // MOVS r1, #1 (runs)
           0x2102,   // MOVS r1, #2 (skipped), in the next page
           0xBE00}); // BKPT
      s->e.state().r[15] = kFlash + 0xFFE;
    }
    // B to the next instruction, then straight on through NOPs to 0x08001FFA.
    Gen g(budget);
    const std::string m = drive(stepped, run, g, budget, 100000);
    EXPECT_EQ(m, "") << "budget " << budget;
    EXPECT_EQ(run.e.state().r[0], 2U) << "budget " << budget;
    EXPECT_EQ(run.e.state().r[1], 1U) << "budget " << budget;
    EXPECT_EQ(run.e.state().r[15], kFlash + 0x2002) << "budget " << budget;
  }
}

TEST(RunLoop, AFaultInStraightLineCodeRetiresExactlyWhatCameBefore) {
  Side s;
  s.configure(0);
  // NOP; NOP; ADDS r0, #1; LDR r1, [r2] (nothing there); ADDS r0, #1
  put(s, kFlash, {0xBF00, 0xBF00, 0x3001, 0x6811, 0x3001});
  s.e.state().r[2] = 0x30000000;
  s.e.state().r[15] = kFlash;
  const Stop stop = s.e.run(1000);
  EXPECT_EQ(stop.reason, StopReason::fault);
  EXPECT_EQ(stop.fault, FaultKind::precise_bus);
  EXPECT_EQ(stop.pc, kFlash + 6);
  EXPECT_EQ(stop.addr, 0x30000000U);
  EXPECT_EQ(s.e.state().r[15], kFlash + 6);
  EXPECT_EQ(s.e.state().r[0], 1U);
  EXPECT_EQ(s.e.instructions(), 3U);
  EXPECT_EQ(s.e.cycles(), 3U); // the faulting load is not charged
}

} // namespace
} // namespace lockstep
