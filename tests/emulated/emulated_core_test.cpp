// The emulated core against its own small image (tests/emulated/image):
// boot from the vector table, exception entry and return with every
// register intact, nesting and masking, faults and stop loops, sleep, and
// the flash timing of the cycle model.
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/emulated_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vboard {
namespace {

// Command words of the test image (test_image.cpp).
enum Command : std::uint32_t {
  kStartTick = 1,
  kRegisters = 2,
  kNesting = 3,
  kPrimask = 4,
  kBadRead = 5,
  kBadWrite = 6,
  kUndefined = 7,
  kFpuOff = 8,
  kErrorStop = 9,
  kSleep = 10,
  kTimedLoop = 11,
  kFloat = 12,
  kFlashWrite = 13,
  kCompute = 14,
  kSequence = 15,
  kLateArrival = 16,
  kFault = 17,
  kSvcUser = 18,
  kExclusive = 19,
  kRegisterBack = 20,
  kPendSysTick = 21,
  kLevelMoves = 22,
};

constexpr std::uint32_t kCyclesPerMsAtReset = 16000; // HSI, no PLL

class TestImage : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef VBOARD_TEST_IMAGE
    GTEST_SKIP() << "the ARM compiler is missing, so the emulated core's test image was not built";
#else
    BoardOptions o;
    o.core = CoreKind::emulated;
    o.firmware = VBOARD_TEST_IMAGE;
    o.engine = engine;
    board = std::make_unique<Board>(o);
    // Before the first instruction the variables hold what the image
    // defines, as on the native board.
    initial_data_word = var("data_word");
    initial_bss_word = var("bss_words", 3);
    // Whatever RAM held before reset, the start-up code sets it up again.
    board->write_var("data_word", 0xDEADBEEF);
    board->write_var("data_half", 0xDEAD);
    for (std::size_t i = 0; i < 4; ++i)
      board->write_var("bss_words", 0xA5A5A5A5, i);
    board->run_for(us(100)); // reset, start-up, into the command loop
#endif
  }

  EmulatedCore &core() { return static_cast<EmulatedCore &>(board->core()); }
  std::uint32_t var(const char *name, std::size_t i = 0) { return board->read_var(name, i); }

  // Hands a command to the image and runs until it is done (or `limit`).
  void command(std::uint32_t c, std::uint32_t argument = 0, Time limit = ms(5)) {
    const std::uint32_t done = var("commands_done");
    board->write_var("argument", argument);
    board->write_var("command", c);
    const Time end = board->now() + limit;
    while (board->now() < end && var("commands_done") == done)
      board->run_for(us(10));
  }

  std::vector<std::uint32_t> trace() {
    std::vector<std::uint32_t> t;
    for (std::uint32_t i = 0; i < var("trace_len") && i < 16; ++i)
      t.push_back(var("trace", i));
    return t;
  }

  std::unique_ptr<Board> board;
  std::uint32_t initial_data_word = 0, initial_bss_word = 0;
  EmulatedEngine engine = EmulatedEngine::environment;
};

TEST_F(TestImage, BootsFromTheVectorTableWithDataAndBssSetUp) {
  EXPECT_EQ(initial_data_word, 0x12345678U);
  EXPECT_EQ(initial_bss_word, 0U);
  EXPECT_EQ(var("main_reached"), 1U);
  EXPECT_EQ(var("data_word"), 0x12345678U);
  EXPECT_EQ(var("data_half"), 0xBEEFU);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(var("bss_words", i), 0U) << i;
  EXPECT_EQ(board->state(), RunState::running);
  EXPECT_EQ(core().image().symbol("image_main")->function, true);

  // Symbols give address and size; a function's address has no Thumb bit.
  const auto half = core().symbol("data_half");
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->size, 2U);
  EXPECT_EQ(half->address & 0xFFF00000U, 0x20000000U);
  EXPECT_EQ(core().symbol("Reset_Handler")->address & 1U, 0U);
  EXPECT_FALSE(core().symbol("no_such_variable").has_value());

  // The command loop polls one word: the core skips the spinning (the
  // engine back-end finds the loop by a probe after its first slice there,
  // which may come after the start-up's 100 us).
  board->run_for(us(100));
  EXPECT_GT(core().stats().idle_skips, 0U);
}

TEST_F(TestImage, DebuggerWritesReachTheImageAndUnmappedAddressesAreRefused) {
  board->write_var("data_word", 0xCAFEF00DU);
  EXPECT_EQ(var("data_word"), 0xCAFEF00DU);
  EXPECT_THROW(core().read_memory(0x30000000, 4), std::out_of_range);
  EXPECT_THROW(core().write_memory(0x40000000, 1, 4), std::out_of_range);
}

// Code the core has run before is translated and decoded already: a
// debugger's write into the flash must still take effect at once.
TEST_F(TestImage, ADebuggerWriteIntoFlashTakesEffectOnCodeAlreadyRun) {
  command(kSequence, 0);
  const auto at = static_cast<std::uint32_t>(core().symbol("seq_loads")->address);
  core().write_memory(at, 0xE7FE, 2); // b . (branches to itself)
  const std::uint32_t done = var("commands_done");
  command(kSequence, 0, us(500));
  EXPECT_EQ(var("commands_done"), done) << "the old code ran";
  EXPECT_EQ(core().pc(), at);
}

TEST_F(TestImage, SysTickInterruptsFollowSimulatedTimeAndDeadlinesHold) {
  command(kStartTick, kCyclesPerMsAtReset);
  const Time start = board->now();
  for (int i = 1; i <= 10; ++i) {
    const Time target = start + ms(static_cast<std::uint64_t>(i)) + us(500);
    board->run_until(target);
    // A run ends at the first block boundary at or after its deadline.
    EXPECT_GE(board->now(), target);
    EXPECT_LT(board->now(), target + us(2));
    EXPECT_EQ(var("ticks"), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(board->state(), RunState::running);
}

TEST_F(TestImage, InterruptReturnsWithEveryStackedRegisterIntact) {
  const auto entries = core().stats().exceptions;
  command(kRegisters);
  ASSERT_EQ(var("irq0_count"), 1U);
  EXPECT_EQ(core().stats().exceptions, entries + 1);
  // registers_after: s0-s15, APSR, FPSCR, r0-r12, lr
  for (std::uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(var("registers_after", i), 0x3F800000U + i) << "s" << i;
  EXPECT_EQ(var("registers_after", 16) & 0xF80F0000U, 0xB0000000U) << "flags";
  EXPECT_EQ(var("registers_after", 17), 0x03C00000U) << "FPSCR";
  const std::array<std::uint32_t, 14> core_regs = {
      0x01010101, 0x02020202, 0x03030303, 0x04040404, 0x05050505, 0x06060606, 0x07070707,
      0x08080808, 0x09090909, 0x0A0A0A0A, 0x00000000, 0xE000EF00, 0x0C0C0C0C, 0x0E0E0E0E};
  for (std::size_t i = 0; i < core_regs.size(); ++i)
    EXPECT_EQ(var("registers_after", 18 + i), core_regs[i])
        << (i < 13 ? "r" + std::to_string(i) : "lr");
  // The command loop carried on after it.
  command(kFloat);
  EXPECT_EQ(var("float_out"), 0x40500000U); // 2.0 * 1.5 + 0.25
}

TEST_F(TestImage, AMoreUrgentInterruptPreemptsAndAnEqualOneTailChains) {
  const auto chains = core().stats().tail_chains;
  command(kNesting);
  // IRQ1 (level 8) pends IRQ3 (level 8) and IRQ2 (level 4): IRQ2 runs inside
  // IRQ1 at once, IRQ3 waits for IRQ1 to end and follows without unstacking.
  EXPECT_EQ(trace(), (std::vector<std::uint32_t>{0x11, 0x21, 0x12, 0x31, 0x99}));
  EXPECT_EQ(core().stats().tail_chains, chains + 1);
}

// The level a handler runs at is the most urgent group priority among all
// the active exceptions as they are now. IRQ9 (0x40) pends IRQ10 (0x20)
// while something holds the level at 0x00, then lifts it: IRQ10 must wait
// for the lift and come in at once after it (the trace: IRQ9's marks 0x91
// 0x92 0x93, IRQ10's 0xA1, the caller's 0x99). Held at 0x00 by SVCall,
// active below IRQ9 and raised to 0x00, until IRQ9 clears SVCALLACT in
// SHCSR (a deactivation below the top); or by PRIGROUP 6, written after
// IRQ9 was taken at 0x40 under PRIGROUP 0, until the grouping is back.
TEST_F(TestImage, TheLevelFollowsTheActiveExceptionsAsTheyAreNow) {
  const std::vector<std::uint32_t> expected = {0x91, 0x92, 0xA1, 0x93, 0x99};
  for (const std::uint32_t mode : {1U, 2U}) {
    const std::uint32_t done = var("commands_done");
    command(kLevelMoves, mode);
    ASSERT_EQ(var("commands_done"), done + 1) << "mode " << mode;
    EXPECT_EQ(trace(), expected) << (mode == 1 ? "SVCall leaves below IRQ9" : "PRIGROUP changes");
    EXPECT_EQ(board->state(), RunState::running);
  }
}

// Late arrival, from the documented entry timing: an entry takes 12 cycles
// (the stacking, with the vector fetch alongside); an exception that may
// pre-empt the one being entered and becomes pending within those cycles is
// taken instead, on the frame already being stacked, and its handler starts
// when the first one's would have; the first follows by tail-chaining. The
// image sleeps in WFI with SysTick counting down once a cycle, so the first
// interrupt is entered the moment the test pends it; each handler notes the
// count and its stack pointer as it starts (in its first block, which sees
// the time the block starts).
struct LateCase {
  const char *name;
  int first;           // pended at T
  int second;          // pended `delay` cycles later, or -1
  std::uint32_t delay; // core cycles
  std::vector<std::uint32_t> order;
  bool late; // the second took over the first's entry
  friend void PrintTo(const LateCase &c, std::ostream *os) { *os << c.name; }
};

class LateArrival : public TestImage, public ::testing::WithParamInterface<LateCase> {};

constexpr int kLowIrq = 7, kHighIrq = 8; // priorities 0xC0 and 0x40 in the image
constexpr std::uint32_t kLowNote = 0x71, kHighNote = 0x81;

TEST_P(LateArrival, TakesTheMoreUrgentOneOnTheSameFrame) {
  const LateCase &c = GetParam();
  board->write_var("command", kLateArrival);
  board->run_for(us(50)); // set up, asleep in WFI
  const Time t = board->now();
  const std::uint32_t count_at_t = board->chip().scs.read(0x018, 4); // SysTick VAL

  // The urgent one alone, entered at T: the reference for its start.
  const auto asleep = board->snapshot();
  board->raise_stray_irq(kHighIrq);
  board->run_for(us(50));
  ASSERT_EQ(trace(), std::vector<std::uint32_t>{kHighNote});
  const std::uint32_t alone_stamp = var("late_stamp", 1), alone_sp = var("late_sp", 1);
  if (core().engine() == EmulatedEngine::own) {
    // The engine prices each instruction as it runs: the SysTick read sees
    // the entry, the refill at the handler and the instructions before it.
    EXPECT_GE(count_at_t - alone_stamp, EmulatedCore::kEntryCycles + 2) << "entry";
    EXPECT_LE(count_at_t - alone_stamp, EmulatedCore::kEntryCycles + 8) << "entry";
  } else {
    // The reference charges a block when it ends: its first block's read
    // sees the time the block starts.
    EXPECT_EQ(count_at_t - alone_stamp, EmulatedCore::kEntryCycles) << "entry";
  }

  board->restore(asleep);
  const EmulatedStats before = core().stats();
  struct Pender {
    Board *board;
    int irq;
    static void fire(void *self) {
      auto *p = static_cast<Pender *>(self);
      p->board->raise_stray_irq(p->irq);
    }
  } pender{board.get(), c.second};
  Event second(&pender, &Pender::fire);
  board->raise_stray_irq(c.first);
  if (c.second >= 0)
    board->chip().sched.schedule(second, t + c.delay * board->chip().rcc.hclk_period());
  board->run_for(us(50));

  EXPECT_EQ(trace(), c.order);
  EXPECT_EQ(core().stats().late_arrivals - before.late_arrivals, c.late ? 1U : 0U);
  if (c.late) {
    // The urgent handler starts 12 cycles after T, as when it came alone,
    // on the one frame; the other then runs on that frame too, tail-chained.
    EXPECT_EQ(var("late_stamp", 1), alone_stamp) << "start of the urgent handler";
    EXPECT_EQ(var("late_sp", 1), alone_sp);
    EXPECT_EQ(var("late_sp", 0), alone_sp);
    EXPECT_EQ(core().stats().tail_chains - before.tail_chains, 1U);
    EXPECT_EQ(core().stats().exceptions - before.exceptions, 2U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EmulatedCore, LateArrival,
    ::testing::Values(
        LateCase{"WithinTheStacking", kLowIrq, kHighIrq, 6, {kHighNote, kLowNote}, true},
        LateCase{"AtItsLastCycle", kLowIrq, kHighIrq, 11, {kHighNote, kLowNote}, true},
        // Once the first handler runs, the urgent one pre-empts it as usual
        // (or follows it, when it has ended).
        LateCase{"AfterTheEntry", kLowIrq, kHighIrq, 400, {kLowNote, kHighNote}, false},
        // A less urgent one cannot take over: it waits and tail-chains.
        LateCase{"LessUrgent", kHighIrq, kLowIrq, 6, {kHighNote, kLowNote}, false}),
    [](const ::testing::TestParamInfo<LateCase> &p) { return std::string(p.param.name); });

TEST_F(TestImage, PrimaskHoldsInterruptsOffUntilClearedThenTheLowerNumberGoesFirst) {
  command(kPrimask);
  EXPECT_EQ(trace(), (std::vector<std::uint32_t>{0x77, 0x41, 0x51, 0x88}));
}

TEST_F(TestImage, SleepWaitsForTheNextInterruptWithoutExecuting) {
  command(kStartTick, kCyclesPerMsAtReset);
  const std::uint32_t ticks = var("ticks");
  const auto before = core().stats();
  command(kSleep, ticks + 5, ms(10));
  EXPECT_EQ(var("ticks"), ticks + 5);
  const auto after = core().stats();
  EXPECT_LT(after.instructions - before.instructions, 500U);
  EXPECT_GT(after.idle_time - before.idle_time, ms(4));
}

// Each way of stopping for good: the state names the stop loop, time still
// reaches every deadline, nothing more is executed and the tick stands still
// at HardFault's priority.
struct StopCase {
  const char *name;
  std::function<void(Board &)> cause;
  RunState expected;
  bool fault;
};

class ImageStops : public TestImage, public ::testing::WithParamInterface<StopCase> {};

void issue(Board &b, std::uint32_t c) {
  b.write_var("command", c);
  b.run_for(us(50));
}

TEST_P(ImageStops, EndInTheirLoopAndStayThere) {
  command(kStartTick, kCyclesPerMsAtReset);
  GetParam().cause(*board);
  board->run_for(ms(2));
  ASSERT_EQ(board->state(), GetParam().expected);
  const std::uint32_t ticks = var("ticks");
  const auto before = core().stats();
  board->run_for(ms(100));
  EXPECT_EQ(board->state(), GetParam().expected);
  EXPECT_LT(core().stats().instructions - before.instructions, 2000U);
  EXPECT_GE(core().stats().idle_time - before.idle_time, ms(99));
  if (GetParam().fault) {
    EXPECT_EQ(var("fault_count"), 1U);
    EXPECT_EQ(var("ticks"), ticks) << "HardFault runs above the tick";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EmulatedCore, ImageStops,
    ::testing::Values(StopCase{"UnansweredRead", [](Board &b) { issue(b, kBadRead); },
                               RunState::hardfault_handler, true},
                      StopCase{"UnansweredWrite", [](Board &b) { issue(b, kBadWrite); },
                               RunState::hardfault_handler, true},
                      StopCase{"WriteToFlash", [](Board &b) { issue(b, kFlashWrite); },
                               RunState::hardfault_handler, true},
                      StopCase{"UndefinedInstruction", [](Board &b) { issue(b, kUndefined); },
                               RunState::hardfault_handler, true},
                      StopCase{"FpuWithCp10Off", [](Board &b) { issue(b, kFpuOff); },
                               RunState::hardfault_handler, true},
                      StopCase{"InjectedBusFault", [](Board &b) { b.raise_bus_fault(); },
                               RunState::hardfault_handler, true},
                      StopCase{"ErrorHandler", [](Board &b) { issue(b, kErrorStop); },
                               RunState::error_handler, false},
                      StopCase{"StrayInterrupt", [](Board &b) { b.raise_stray_irq(6); },
                               RunState::default_handler, false}),
    [](const ::testing::TestParamInfo<StopCase> &p) { return std::string(p.param.name); });

// The same 65-instruction loop, 100 times, under three FLASH_ACR settings:
// five wait states cost about one stall per flash line per pass; the prefetch
// buffer and the instruction cache take them away again.
TEST_F(TestImage, FlashWaitStatesAndTheAcceleratorShowInLoopTime) {
  const auto loop_time = [&](std::uint32_t acr) {
    command(kTimedLoop, acr);
    return var("result");
  };
  const std::uint32_t zero_wait = loop_time(0x000);
  const std::uint32_t five_wait = loop_time(0x005);
  const std::uint32_t accelerated = loop_time(0x705); // LATENCY 5, PRFTEN, ICEN, DCEN
  // 65 instructions plus the refill of the taken branch, per pass.
  EXPECT_GE(zero_wait, 100U * 67U);
  EXPECT_LT(zero_wait, 100U * 67U + 200U);
  // The loop spans nine 16-byte lines.
  EXPECT_GE(five_wait, zero_wait + 100U * 8U * 5U);
  EXPECT_LT(accelerated, zero_wait + 200U);
}

// A benchmark, not a check: guest instructions per CPU second on a long
// arithmetic loop (few exceptions, no peripheral access), printed for the
// back-end under test (VBOARD_ENGINE).
TEST_F(TestImage, ComputeBoundSpeedIsPrinted) {
  const auto before = core().stats();
  const std::clock_t c0 = std::clock();
  command(kCompute, 2'000'000, ms(10000));
  const double cpu_s = double(std::clock() - c0) / CLOCKS_PER_SEC;
  const auto insns = core().stats().instructions - before.instructions;
  ASSERT_GT(insns, 10'000'000U);
  std::printf("compute-bound, %s back-end: %.1f M guest instructions per CPU second "
              "(%.1f M in %.3f s)\n",
              core().engine() == EmulatedEngine::own ? "engine" : "reference",
              double(insns) / cpu_s / 1e6, double(insns) / 1e6, cpu_s);
}

// ====================================================================== the fault model

// The exception and fault model as the architecture defines it, on the
// engine of our own (the reference back-end escalates every fault to
// HardFault and sets no fault status).
class FaultModel : public TestImage {
protected:
  FaultModel() { engine = EmulatedEngine::own; }
  std::uint32_t scs(std::uint32_t offset) { return board->chip().scs.read(offset, 4); }
  std::uint32_t address_of(const char *fn) {
    return static_cast<std::uint32_t>(core().symbol(fn)->address);
  }
};

struct FaultCase {
  const char *name;
  std::uint32_t which; // fault_case(which) in the image
  int exception;
  std::uint32_t cfsr;
  const char *at; // the function whose first instruction faults
  bool thumb;     // T in the stacked xPSR
  std::uint32_t bfar;
  friend void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
};

class Faults : public FaultModel, public ::testing::WithParamInterface<FaultCase> {};

// Each fault: its own exception (enabled in SHCSR) with its CFSR bit, the
// stacked PC at the faulting instruction (an INVSTATE fault: at the even
// address branched to, with T = 0 stacked), and the image carries on.
TEST_P(Faults, TakeTheirOwnExceptionWithStatusAndFrame) {
  const FaultCase &c = GetParam();
  const std::uint32_t done = var("commands_done");
  command(kFault, c.which);
  ASSERT_EQ(var("commands_done"), done + 1) << "the image carried on after the handler";
  EXPECT_EQ(var("faults_taken"), 1U);
  EXPECT_EQ(static_cast<int>(var("fault_ipsr")), c.exception);
  EXPECT_EQ(var("fault_cfsr"), c.cfsr);
  EXPECT_EQ(var("fault_hfsr"), 0U) << "not escalated";
  EXPECT_EQ(var("fault_pc"), address_of(c.at) & ~1U);
  EXPECT_EQ((var("fault_xpsr") >> 24) & 1U, c.thumb ? 1U : 0U);
  if (c.bfar != 0) {
    EXPECT_EQ(var("fault_bfar"), c.bfar);
  }
  EXPECT_EQ(board->state(), RunState::running);
}

INSTANTIATE_TEST_SUITE_P(
    EmulatedCore, Faults,
    ::testing::Values(FaultCase{"Udf", 0, 6, 1U << 16, "fault_udf", true, 0},
                      FaultCase{"UnalignedLdrex", 1, 6, 1U << 24, "fault_ldrex", true, 0},
                      FaultCase{"FpuWithCpacrOff", 2, 6, 1U << 19, "fault_vfp", true, 0},
                      FaultCase{"BlxToAnEvenAddress", 3, 6, 1U << 17, "fault_udf", false, 0},
                      FaultCase{"DivideByZeroTrap", 4, 6, 1U << 25, "fault_udiv", true, 0},
                      FaultCase{"UnalignedTrap", 5, 6, 1U << 24, "fault_ldr", true, 0},
                      FaultCase{"UnalignedLdm", 6, 6, 1U << 24, "fault_ldm", true, 0},
                      FaultCase{"UnalignedLdrd", 7, 6, 1U << 24, "fault_ldrd", true, 0},
                      FaultCase{"ReservedAddress", 8, 5, 0x8200U, "fault_ldr", true, 0x30000000U}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

// With the fault exceptions off (SHCSR at reset) a fault escalates:
// HardFault, HFSR.FORCED, and the fault's own status bit.
TEST_F(FaultModel, AFaultThatCannotBeTakenEscalatesWithForced) {
  board->write_var("command", kUndefined);
  board->run_for(ms(1));
  EXPECT_EQ(board->state(), RunState::hardfault_handler);
  EXPECT_EQ(var("fault_count"), 1U);
  EXPECT_EQ(scs(0xD2C), 1U << 30) << "HFSR";
  EXPECT_EQ(scs(0xD28), 1U << 16) << "CFSR";
}

TEST_F(FaultModel, SvcFromUnprivilegedThreadModeRunsTheHandler) {
  command(kSvcUser);
  EXPECT_EQ(var("svc_count"), 1U);
  EXPECT_EQ(board->state(), RunState::running);
  std::uint32_t control = 1;
  ASSERT_TRUE(core().read_register(dreg::kControl, control));
  EXPECT_EQ(control & 1U, 0U) << "the handler gave the privilege back";
}

TEST_F(FaultModel, ExceptionEntryAndReturnClearTheExclusiveMonitor) {
  command(kExclusive);
  EXPECT_EQ(var("svc_count"), 1U);
  EXPECT_EQ(var("result"), 1U) << "STREX failed";
  EXPECT_EQ(var("exclusive_word"), 0x11U) << "and stored nothing";
}

TEST_F(FaultModel, SpecialRegistersKeepOnlyTheirImplementedBits) {
  command(kRegisterBack);
  EXPECT_EQ(var("probe_out", 0), 0xF0U) << "BASEPRI: four priority bits";
  EXPECT_EQ(var("probe_out", 1), 0x20001000U) << "PSP ignores bits 1:0";
  EXPECT_EQ(scs(0xF34), 0xC0000000U) << "FPCCR at reset: ASPEN and LSPEN";
}

// SysTick pended by software runs with its counter off, and a lone handler
// reads RETTOBASE set in ICSR (with its own number as VECTACTIVE).
TEST_F(FaultModel, SysTickPendedThroughIcsrIsTakenWithItsCounterOff) {
  const std::uint32_t ticks = var("ticks");
  command(kPendSysTick);
  EXPECT_EQ(var("ticks"), ticks + 1);
  EXPECT_EQ(var("icsr_in_tick") & 0x1FFU, 15U) << "VECTACTIVE";
  EXPECT_NE(var("icsr_in_tick") & (1U << 11), 0U) << "RETTOBASE";
}

} // namespace
} // namespace vboard

namespace vboard {
namespace {

// The core's part of a snapshot: saved in the middle of a long computation
// on registers, the FPU and RAM, the rest of it and then interrupts with
// every register, nesting and the FPU, run twice from the saved state, end
// with the same RAM, the same place in the code and the same counts. (The
// models' state is the board's to save: nothing here changes it between the
// save and the restore.)
class Snapshots : public TestImage {
protected:
  std::vector<std::uint32_t> ram() {
    std::vector<std::uint32_t> words;
    for (std::uint32_t a = 0x20000000; a < 0x20020000; a += 4)
      words.push_back(core().read_memory(a, 4));
    return words;
  }
  struct Outcome {
    std::vector<std::uint32_t> ram;
    std::uint32_t pc;
    std::uint64_t instructions, cycles, exceptions;
  };
  Outcome finish(std::uint32_t done) {
    const EmulatedStats before = core().stats();
    while (var("commands_done") == done)
      board->run_for(us(50));
    command(kRegisters);
    command(kNesting);
    command(kFloat);
    board->run_for(us(100));
    const EmulatedStats &after = core().stats();
    return {ram(), core().pc(), after.instructions - before.instructions,
            after.cycles - before.cycles, after.exceptions - before.exceptions};
  }
};

TEST_F(Snapshots, ReplayFromASavedStateEndsAlike) {
  const std::uint32_t done = var("commands_done");
  board->write_var("argument", 4000);
  board->write_var("command", kCompute);
  board->run_for(us(700)); // some way into the computation
  ASSERT_EQ(var("commands_done"), done) << "the computation is over already";
  const auto saved = core().save_state();
  ASSERT_NE(saved, nullptr);
  const Outcome first = finish(done);
  const std::uint32_t result = var("result");
  EXPECT_GT(first.exceptions, 0U);

  core().restore_state(*saved);
  EXPECT_EQ(var("commands_done"), done) << "the RAM goes back";
  const Outcome second = finish(done);
  EXPECT_EQ(var("result"), result);
  EXPECT_EQ(second.pc, first.pc);
  EXPECT_EQ(second.instructions, first.instructions);
  EXPECT_EQ(second.cycles, first.cycles);
  EXPECT_EQ(second.exceptions, first.exceptions);
  EXPECT_TRUE(second.ram == first.ram) << "the RAM differs after the replay";
}

TEST_F(Snapshots, AFlashWriteIsUndoneAndAStateFitsOnlyItsOwnCore) {
  const std::uint64_t address = core().symbol("image_main")->address;
  const std::uint32_t original = core().read_memory(address, 4);
  const auto saved = core().save_state();
  core().write_memory(address, 0xE7FEE7FE, 4); // branches to themselves
  EXPECT_EQ(core().read_memory(address, 4), 0xE7FEE7FEU);
  core().restore_state(*saved);
  EXPECT_EQ(core().read_memory(address, 4), original);
  command(kFloat);
  EXPECT_EQ(var("float_out"), 0x40500000U) << "the image still runs";

#ifdef VBOARD_TEST_IMAGE
  BoardOptions o;
  o.core = CoreKind::emulated;
  o.firmware = VBOARD_TEST_IMAGE;
  Board other(o);
  EXPECT_THROW(other.core().restore_state(*saved), std::invalid_argument);
#endif
}
} // namespace
} // namespace vboard

namespace vboard {
namespace {

// The cycle model against the core's documented timing, one short sequence
// at a time (test_image.cpp, sequences[]). Each sequence is one basic block
// ending in a branch; its cost is what the core charges for that block:
// its instructions, and the refill of the taken branch out of it. The
// figures below come from the Cortex-M4 instruction timing, with no flash
// wait states (the image leaves FLASH_ACR at its reset value):
//   single LDR/STR 2 alone; an LDR, or an STR addressed [Rn, Rm], right
//   after an LDR whose result it does not use for its address 1; an STR
//   addressed [Rn, #imm] always 1; nothing pipelines after a store, after
//   LDRD (3) or with LDM/STM/PUSH/POP (1 + N); a taken branch 1 + a refill of
//   2, or 3 when the target is a 32-bit instruction at a halfword address.
struct SequenceCase {
  const char *name;
  std::uint32_t index;
  std::uint32_t insns, cycles;
  std::uint32_t refill_out = 2; // the refill of the branch that ends the block
};

class BlockCycles final : public EmulatedObserver {
public:
  explicit BlockCycles(std::uint32_t at) : at_(at) {}
  void on_block(std::uint32_t address, std::uint32_t insns, std::uint32_t cycles) override {
    if (address == at_) seen_.push_back({insns, cycles});
  }
  void on_entry(int, bool) override {}
  void on_return(int) override {}
  void on_access(std::uint32_t, bool) override {}
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_;

private:
  std::uint32_t at_;
};

class CycleModel : public TestImage, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(CycleModel, ChargesTheDocumentedCycles) {
  const SequenceCase &c = GetParam();
  const auto function = core().symbol(std::string("seq_") + c.name);
  ASSERT_TRUE(function.has_value());
  BlockCycles blocks(static_cast<std::uint32_t>(function->address));
  core().set_observer(&blocks);
  command(kSequence, c.index);
  core().set_observer(nullptr);
  ASSERT_EQ(blocks.seen_.size(), 1U) << "the sequence ran once, as one block";
  EXPECT_EQ(blocks.seen_[0].first, c.insns) << "instructions";
  // The engine charges a refill to the branch's target, where the reference
  // charges it to the branch: the sequence's block pays for the refill into
  // it (2: the call lands on an aligned instruction) instead of its own.
  const std::uint32_t cycles =
      core().engine() == EmulatedEngine::own ? c.cycles - c.refill_out + 2 : c.cycles;
  EXPECT_EQ(blocks.seen_[0].second, cycles) << "cycles";
}

INSTANTIATE_TEST_SUITE_P(
    EmulatedCore, CycleModel,
    ::testing::Values(
        // movs 1; ldr [r0, r2] 2; ldr [r0] 1 and ldr [r0, #4] 1 (pipelined); b 1 + 2
        SequenceCase{"loads", 0, 5, 8},
        // ldr 2; ldr [r1] after the load of r1: 2; b 3
        SequenceCase{"dependent_load", 1, 3, 7},
        // ldr 2; str [r0, #12] 1; b 3
        SequenceCase{"load_store", 2, 3, 6},
        // three str [r0, #imm], 1 each; b 3
        SequenceCase{"stores", 3, 4, 6},
        // movs 1; str [r0, r2] 2 (after no load); ldr after a store 2; b 3
        SequenceCase{"after_store", 4, 4, 8},
        // ldrd 3; ldr after it 2; b 3
        SequenceCase{"ldrd", 5, 3, 8},
        // push of three 1 + 3; pop of three 1 + 3; b 3
        SequenceCase{"push_pop", 6, 3, 11},
        // literal ldr 2; ldr [r0] after it 1; b 3
        SequenceCase{"literal", 7, 3, 6},
        // movs 1; b 1 + 3 to add.w at a halfword address
        SequenceCase{"wide_target", 8, 2, 5, 3}),
    [](const ::testing::TestParamInfo<SequenceCase> &p) { return std::string(p.param.name); });
} // namespace
} // namespace vboard
