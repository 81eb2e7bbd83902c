// Reverse execution as a user meets it: the real gdb-multiarch, in batch
// mode with a command file, against `vboard run --core emulated --gdb`.
// gdb's reverse commands travel as backward step and continue packets; the
// session's history restores a checkpoint and replays to where gdb asked.
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace {

using debugger_testing::Process;

const std::string kImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// Every capture of `pattern`'s first group, in order.
std::vector<std::string> all(const std::string &text, const std::string &pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str());
  return out;
}

std::string file_bytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReverseInGdb : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup-deps)";
    if (!std::filesystem::exists(kImage))
      GTEST_SKIP() << kImage << " is missing: make image builds it";
    dir_ = std::filesystem::temp_directory_path() /
           ("reverse_gdb_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Plays `scenario` on the emulated core with gdb running the `script`
  // (gdb's command language: loops allowed); returns what gdb printed.
  std::string debug(const std::string &scenario, const std::string &script) {
    std::ofstream(dir_ / "run.scn") << scenario;
    std::ofstream(dir_ / "commands.gdb") << script;
    Process runner({VBOARD_RUNNER, "run", (dir_ / "run.scn").string(), "--core", "emulated",
                    "--quiet", "--gdb", "127.0.0.1:0", "--gdb-wait"});
    EXPECT_TRUE(runner.wait_for("waiting for gdb on port ", 30)) << runner.output();
    std::smatch m;
    const std::string out = runner.output();
    if (!std::regex_search(out, m, std::regex("waiting for gdb on port (\\d+)"))) {
      ADD_FAILURE() << out;
      return {};
    }
    Process gdb({"gdb-multiarch", "-q", "-batch", "-nx", "-ex", "set pagination off", "-ex",
                 "set confirm off", "-ex", "target remote 127.0.0.1:" + m[1].str(), "-x",
                 (dir_ / "commands.gdb").string(), kImage});
    EXPECT_EQ(gdb.finish(180), 0) << gdb.output();
    runner.finish(180);
    runner_ = runner.output();
    // The history checks itself as it replays: it never went another way.
    EXPECT_FALSE(has(runner_, "went another way")) << runner_;
    return gdb.output();
  }

  std::filesystem::path dir_;
  std::string runner_;
};

TEST_F(ReverseInGdb, ReverseStepiVisitsTheSamePcsBackwardsAndStopsAtTheStartOfHistory) {
  const std::string g = debug("run 30ms\n", R"(
reverse-stepi
break Throttle_Update
continue
printf "fwd %x\n", $pc
set $i = 0
while $i < 40
  stepi
  printf "fwd %x\n", $pc
  set $i = $i + 1
end
set $i = 0
while $i < 40
  reverse-stepi
  printf "back %x\n", $pc
  set $i = $i + 1
end
delete
continue
)");
  // At power-on there is nothing behind: gdb's own message.
  EXPECT_TRUE(has(g, "No more reverse-execution history.")) << g;
  const auto fwd = all(g, "fwd ([0-9a-f]+)");
  const auto back = all(g, "back ([0-9a-f]+)");
  ASSERT_EQ(fwd.size(), 41U) << g;
  ASSERT_EQ(back.size(), 40U) << g;
  for (std::size_t k = 0; k < back.size(); ++k)
    EXPECT_EQ(back[k], fwd[fwd.size() - 2 - k]) << "reverse-stepi " << k + 1 << "\n" << g;
  EXPECT_TRUE(has(g, "exited normally")) << g;
}

TEST_F(ReverseInGdb, ReverseContinueStopsAtTheLastOfSeveralBreakpointHits) {
  const std::string g = debug("pedal 1500\nrun 30ms\n", R"(
break HAL_ADC_ConvCpltCallback
continue
monitor time
continue
monitor time
continue
monitor time
delete
finish
break HAL_ADC_ConvCpltCallback
reverse-continue
monitor time
reverse-continue
monitor time
delete
continue
)");
  const auto times = all(g, "\\n([0-9.]+(?:us|ms|s) \\(\\d+ board units\\))");
  ASSERT_EQ(times.size(), 5U) << g;
  // Back from past the third hit: the third, then the second, to the unit.
  EXPECT_EQ(times[3], times[2]) << g;
  EXPECT_EQ(times[4], times[1]) << g;
  EXPECT_TRUE(has(g, "exited normally")) << g;
}

TEST_F(ReverseInGdb, ReverseContinueToAWatchpointLandsOnTheStoreWithTheFrameInPlace) {
  const std::string g = debug("at 20ms serial USART2 55 04 10 69\nrun 40ms\n", R"(
watch PaketGeldiFlag
continue
print PaketGeldiFlag
tbreak Throttle_Update
continue
reverse-continue
print PaketGeldiFlag
print Paket
info line *$pc
x/i $pc
stepi
print PaketGeldiFlag
delete
continue
)");
  EXPECT_TRUE(has(g, "Old value = 0\nNew value = 1\n")) << g;
  // Backwards the watchpoint sees the value go back.
  EXPECT_TRUE(has(g, "Old value = 1\nNew value = 0\n")) << g;
  EXPECT_TRUE(has(g, "$2 = 0")) << g;
  EXPECT_TRUE(has(g, "$3 = {85, 4, 16, 105")) << g;
  // The flag's assignment in the receiver, and a store that has not run yet.
  EXPECT_TRUE(std::regex_search(g, std::regex("Line 72 of \"[^\"]*stm32f4xx_it.cpp\""))) << g;
  EXPECT_TRUE(std::regex_search(g, std::regex("=> 0x[0-9a-f]+ <[^>]*>:\\s+str"))) << g;
  EXPECT_TRUE(has(g, "$4 = 1")) << g;
  EXPECT_TRUE(has(g, "exited normally")) << g;
}

TEST_F(ReverseInGdb, ReverseFromTheAdcHandlerIntoTheControlPass) {
  const std::string g = debug("run 20ms\n", R"(
tbreak Throttle_Update
continue
break ADC_IRQHandler
continue
printf "exception %d\n", $xpsr & 0x1ff
set $i = 0
while ($xpsr & 0x1ff) != 0 && $i < 8
  reverse-stepi
  set $i = $i + 1
end
printf "exception %d\n", $xpsr & 0x1ff
bt
stepi
printf "exception %d\n", $xpsr & 0x1ff
delete
continue
)");
  const auto exc = all(g, "exception (\\d+)");
  ASSERT_EQ(exc.size(), 3U) << g;
  EXPECT_EQ(exc[0], "34") << g; // ADC: interrupt 18
  EXPECT_EQ(exc[1], "0") << g;  // thread mode, in the control pass
  EXPECT_TRUE(has(g, "Control_Pass () at")) << g;
  EXPECT_EQ(exc[2], "34") << g; // and forward again into the handler
  EXPECT_TRUE(has(g, "exited normally")) << g;
}

TEST_F(ReverseInGdb, ForwardAfterGoingBackReplaysTheSameRunBitForBit) {
  const auto a = dir_ / "a.bin", b = dir_ / "b.bin";
  const std::string snapshot_of = [](const std::filesystem::path &ram) {
    return "monitor time\ninfo registers\n"
           "x/2wx 0x40020c10\nx/2wx 0x40020410\nx/2wx 0x40021010\n" // GPIOD, GPIOB, GPIOE IDR/ODR
           "x/4wx 0x40007408\n"                                     // DAC: DHR12R1..
           "x/4wx 0x40004400\n"                                     // USART2 SR DR BRR CR1
           "dump binary memory " +
           ram.string() + " 0x20000000 0x20020000\n";
  }(a);
  const std::string script =
      "watch uwTick if uwTick == 35\ncontinue\n" + snapshot_of +
      "delete\nmonitor goto 12ms\nmaintenance flush register-cache\nmonitor time\n"
      "monitor history\nwatch uwTick if uwTick == 35\ncontinue\n" +
      std::regex_replace(snapshot_of, std::regex("a\\.bin"), "b.bin") + "delete\ncontinue\n";
  const std::string g = debug("pedal 2000\nsteering 1200\nat 20ms serial USART2 55 04 10 69\n"
                              "run 45ms\n",
                              script);
  EXPECT_TRUE(has(g, "in the recorded past")) << g;
  // Everything gdb printed of both stops, in order.
  const auto times = all(g, "\\n([0-9.]+(?:us|ms|s) \\(\\d+ board units\\))");
  ASSERT_EQ(times.size(), 3U) << g;
  EXPECT_EQ(times[0], times[2]) << g;
  EXPECT_NE(times[0], times[1]) << g;
  const auto regs = all(g, "\\n(r0 [\\s\\S]*?\\ncontrol[^\\n]*)");
  ASSERT_EQ(regs.size(), 2U) << g;
  EXPECT_EQ(regs[0], regs[1]);
  const auto words = all(g, "\\n(0x400[0-9a-f]+:[^\\n]*)");
  const auto half = words.size() / 2;
  ASSERT_EQ(words.size(), 10U) << g;
  for (std::size_t i = 0; i < half; ++i)
    EXPECT_EQ(words[i], words[half + i]) << g;
  const std::string ra = file_bytes(a), rb = file_bytes(b);
  ASSERT_EQ(ra.size(), 0x20000U);
  EXPECT_TRUE(ra == rb) << "the RAM differs after the replay";
  EXPECT_TRUE(has(g, "exited normally")) << g;
}

TEST_F(ReverseInGdb, AChangeAfterGoingBackStartsANewFuture) {
  const std::string g = debug("pedal 1000\nrun 40ms\n", R"(
watch uwTick if uwTick == 30
continue
printf "sample %d\n", adcVal[3]
delete
monitor goto 10ms
monitor pedal 3000
monitor history
watch uwTick if uwTick == 30
continue
printf "sample %d\n", adcVal[3]
delete
monitor goto 15ms
monitor history
watch uwTick if uwTick == 30
continue
printf "sample %d\n", adcVal[3]
delete
continue
)");
  const auto pedal = all(g, "sample (\\d+)");
  ASSERT_EQ(pedal.size(), 3U) << g;
  // The pedal's sample follows the new pedal, and the new future is the one
  // kept: back in it and forward again, the same.
  EXPECT_NE(pedal[0], pedal[1]) << g;
  EXPECT_EQ(pedal[1], pedal[2]) << g;
  EXPECT_TRUE(has(g, "exited normally")) << g;
}

} // namespace
