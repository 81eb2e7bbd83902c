// What reverse execution stands on, on the real image: a stop for the
// debugger leaves no trace in the emulated core's run, a run to an
// instruction count lands where single steps from the same instant land,
// and the run goes on from there as if it had never stopped.
// (The gdb tests in tests/debugger show the same from the user's side; this
// one names the core's part when it breaks.)
#include "vboard/board.h"
#include "vboard/core.h"
#include "vboard/debug.h"
#include "vboard/emulated_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vboard {
namespace {

const std::string kImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";

struct Seen {
  std::uint64_t retired;
  Time time;
  std::vector<std::uint32_t> regs;
  std::vector<std::uint8_t> ram;
  bool operator==(const Seen &) const = default;
};

class ReplayContract : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is missing: make image";
    BoardOptions o;
    o.core = CoreKind::emulated;
    o.firmware = kImage;
    board_ = std::make_unique<Board>(o);
    core_ = dynamic_cast<Debuggable *>(&board_->core());
    ASSERT_NE(core_, nullptr);
    // Interrupts of every kind on the way: the ADC's stream, a frame on
    // USART2, the tick, the pedal's ramp with its waits.
    board_->set_analog(PC(1), 1800);
    const std::uint8_t frame[] = {0x55, 0x04, 0x10, 0x69};
    board_->serial_send(SerialPort::usart2, frame, 0);
  }

  // The server's way: 1 ms slices on multiples of 1 ms.
  void run_sliced(Time until) {
    while (core_->now() < until) {
      const Time next = std::min(until, (core_->now() / ms(1) + 1) * ms(1));
      const DebugStop s = core_->resume(next, false);
      ASSERT_EQ(s.cause, StopCause::deadline);
    }
  }

  Seen seen() const {
    Seen s{core_->retired(), core_->now(), {}, std::vector<std::uint8_t>(0x20000)};
    for (unsigned n = 0; n < dreg::kCount; ++n) {
      std::uint32_t v = 0;
      core_->read_register(n, v);
      s.regs.push_back(v);
    }
    core_->read_bytes(0x20000000, s.ram);
    return s;
  }

  std::uint32_t symbol(const char *name) const {
    return static_cast<std::uint32_t>(board_->core().symbol(name)->address) & ~1U;
  }

  std::unique_ptr<Board> board_;
  Debuggable *core_ = nullptr;
};

TEST_F(ReplayContract, BreakpointsStepsAndCountStopsLeaveNoTraceInTheRun) {
  const Snapshot start = board_->snapshot();
  run_sliced(ms(8));
  const Seen free_run = seen();

  board_->restore(start);
  // Halts of every kind, inside blocks and at their starts, in handlers and
  // in the control pass: at each callback hit, three single steps, then a
  // run to a count a few dozen instructions on.
  ASSERT_TRUE(core_->insert_breakpoint(symbol("HAL_ADC_ConvCpltCallback")));
  ASSERT_TRUE(core_->insert_breakpoint(symbol("HAL_GPIO_WritePin")));
  int hits = 0;
  while (core_->now() < ms(8)) {
    const Time next = std::min(ms(8), (core_->now() / ms(1) + 1) * ms(1));
    DebugStop s = core_->resume(next, false);
    if (s.cause != StopCause::breakpoint) continue;
    ++hits;
    for (int i = 0; i < 3; ++i)
      s = core_->resume(next, true);
    if (s.cause == StopCause::step) core_->run_to_count(core_->retired() + 37, next);
  }
  EXPECT_GT(hits, 20);
  const Seen halted_run = seen();
  EXPECT_EQ(halted_run.retired, free_run.retired);
  EXPECT_EQ(halted_run.time, free_run.time);
  EXPECT_EQ(halted_run.regs, free_run.regs);
  EXPECT_TRUE(halted_run.ram == free_run.ram) << "the RAM differs";
}

TEST_F(ReplayContract, RunToCountLandsWhereStepsLand) {
  run_sliced(ms(3));
  const Snapshot at = board_->snapshot();
  // Steps, through whatever comes: an interrupt entry retires nothing (the
  // step that meets it ends in the handler), and the instructions an IT
  // block skips retire with the step over it.
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> pcs;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t before = core_->retired();
    ASSERT_EQ(core_->resume(ms(4), true).cause, StopCause::step);
    ASSERT_GT(core_->retired(), before);
    ASSERT_LE(core_->retired(), before + 4);
    std::uint32_t pc = 0;
    core_->read_register(dreg::kPc, pc);
    counts.push_back(core_->retired());
    pcs.push_back(pc);
  }
  const Seen stepped = seen();
  for (const std::size_t i :
       {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{150}, std::size_t{299}}) {
    board_->restore(at);
    ASSERT_EQ(core_->run_to_count(counts[i], ms(4)).cause, StopCause::step);
    std::uint32_t pc = 0;
    core_->read_register(dreg::kPc, pc);
    EXPECT_EQ(core_->retired(), counts[i]);
    EXPECT_EQ(pc, pcs[i]) << "instruction " << i;
  }
  EXPECT_TRUE(seen() == stepped) << "the last count differs from the last step";
}

// The engine runs to a count in slices of time too short to overshoot it;
// the slices must not move an interrupt: stopped at a count anywhere (in
// the start-up on the slow clock, in the control pass, in a handler) and
// then run on, the core ends where the plain run ends, to the cycle.
TEST_F(ReplayContract, ARunToACountThenOnIsThePlainRun) {
  const auto cycles = [&] { return dynamic_cast<EmulatedCore &>(board_->core()).stats().cycles; };
  const Snapshot start = board_->snapshot();
  run_sliced(ms(6));
  const Seen plain = seen();
  const std::uint64_t plain_cycles = cycles();
  ASSERT_GT(plain.retired, 100'000U);

  for (const std::uint64_t n :
       {std::uint64_t{1}, std::uint64_t{4'321}, plain.retired / 3, plain.retired - 17}) {
    board_->restore(start);
    const DebugStop s = core_->run_to_count(n, ms(6));
    ASSERT_EQ(s.cause, StopCause::step) << n;
    EXPECT_EQ(core_->retired(), n);
    run_sliced(ms(6));
    EXPECT_TRUE(seen() == plain) << "stopped at " << n << ", the run went another way";
    EXPECT_EQ(cycles(), plain_cycles) << "stopped at " << n;
  }
}

} // namespace
} // namespace vboard
