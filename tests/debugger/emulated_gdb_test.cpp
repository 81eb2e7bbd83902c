// The image on the emulated core under the real gdb-multiarch, in batch
// mode, against the runner as a user starts it: `vboard run --core emulated
// --gdb 127.0.0.1:0 --gdb-wait`, then gdb connecting to the port it names.
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace {

using debugger_testing::Process;

const std::string kImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";

struct Session {
  std::string gdb;    // what gdb printed
  std::string runner; // what the runner printed
  int runner_exit = -1;
};

class GdbOnTheBoard : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup-deps)";
    if (!std::filesystem::exists(kImage))
      GTEST_SKIP() << kImage << " is missing: make image builds it";
  }
  void TearDown() override {
    if (!scenario_.empty()) std::filesystem::remove(scenario_);
  }

  // Plays `scenario` on the emulated core with gdb running `commands`;
  // `during`, if given, runs once gdb has attached (to interrupt it).
  Session debug(const std::string &scenario, const std::vector<std::string> &commands,
                const std::function<void(Process &gdb)> &during = {}) {
    scenario_ = std::filesystem::temp_directory_path() /
                ("gdb_session_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".scn");
    std::ofstream(scenario_) << scenario;
    Process runner({VBOARD_RUNNER, "run", scenario_.string(), "--core", "emulated", "--quiet",
                    "--gdb", "127.0.0.1:0", "--gdb-wait"});
    EXPECT_TRUE(runner.wait_for("waiting for gdb on port ", 30)) << runner.output();
    std::smatch m;
    const std::string out = runner.output();
    const bool found = std::regex_search(out, m, std::regex("waiting for gdb on port (\\d+)"));
    EXPECT_TRUE(found) << out;
    if (!found) return {};
    std::vector<std::string> argv = {"gdb-multiarch", "-q",
                                     "-batch",        "-nx",
                                     "-ex",           "set pagination off",
                                     "-ex",           "set confirm off",
                                     "-ex",           "target remote 127.0.0.1:" + m[1].str()};
    for (const auto &c : commands) {
      argv.push_back("-ex");
      argv.push_back(c);
    }
    argv.push_back(kImage);
    Process gdb(argv);
    if (during) {
      EXPECT_TRUE(runner.wait_for("gdb attached", 30)) << runner.output();
      during(gdb);
    }
    EXPECT_EQ(gdb.finish(120), 0) << gdb.output();
    Session s;
    s.gdb = gdb.output();
    s.runner_exit = runner.finish(120);
    s.runner = runner.output();
    return s;
  }

  std::filesystem::path scenario_;
};

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

TEST_F(GdbOnTheBoard, BreaksInTheAdcCallbackReadsItsVariablesAndSteps) {
  const Session s = debug("pedal 1000\nrun 50ms\nexpect state == running\n",
                          {"break HAL_ADC_ConvCpltCallback", "continue", "print cnt",
                           "print adcVal", "print/x $pc",
                           // stepping one instruction at a time, then a line
                           "break *0x8000a9e", "continue", "print/x $r3", "stepi", "print/x $r3",
                           "print/x $pc", "next", "info line *$pc",
                           // ADC1's SQR3: the scan's first six ranks, channels 12 14 8 11 9 15
                           "x/wx 0x40012034",
                           // nothing answers there: an error, and the session goes on
                           "x/wx 0x30000000", "delete", "continue"});
  EXPECT_TRUE(has(s.gdb, "Breakpoint 1, HAL_ADC_ConvCpltCallback")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "$1 = 0 '\\000'")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "$2 = {0, 0, 0, 0, 0, 0}")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "$3 = 0x8000a8c")) << s.gdb;
  // At the breakpoint the `adds r3, r0, #1` there has not run; one stepi
  // runs it and nothing more.
  EXPECT_TRUE(has(s.gdb, "$4 = 0x40012000")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "$5 = 0x")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "$6 = 0x8000aa0")) << s.gdb;
  // The file as the image's build named it: relative or absolute.
  EXPECT_TRUE(has(s.gdb, "Line 269 of \"")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "Core/Src/main.cpp\" starts at address")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "0x40012034:\t0x1e95a1cc")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "Cannot access memory at address 0x30000000")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "exited normally")) << s.gdb;
  EXPECT_EQ(s.runner_exit, 0) << s.runner;
}

TEST_F(GdbOnTheBoard, WatchpointFiresWhenTheScenarioSendsAGoodFrame) {
  const Session s = debug(
      "at 20ms serial USART2 55 04 10 69\nat 40ms expect PaketGeldiFlag == 1\n",
      {"watch PaketGeldiFlag", "continue", "print Paket", "monitor time", "delete", "continue"});
  EXPECT_TRUE(has(s.gdb, "Hardware watchpoint 1: PaketGeldiFlag")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "Old value = 0\nNew value = 1\n")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "$1 = {85, 4, 16, 105")) << s.gdb;
  // Four bytes at 9600 baud after 20 ms: the frame is in a little after 24 ms.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.gdb, m, std::regex("\\n(\\d+)\\.\\d+us \\(\\d+ board units\\)")))
      << s.gdb;
  EXPECT_GT(std::stoi(m[1]), 24000);
  EXPECT_LT(std::stoi(m[1]), 27000);
  EXPECT_EQ(s.runner_exit, 0) << s.runner;
}

TEST_F(GdbOnTheBoard, SetVarOnTheThrottleDrivesTheOutputs) {
  // The pedal stays released, so the firmware drives nothing until gdb
  // writes a throttle where the outputs are written from it.
  const Session s = debug("steering 2000\nrun 50ms\nexpect dac1 == 1000\n",
                          {"break Drive_Outputs_Write", "continue", "monitor expect dac1 == 0",
                           // the outputs are written next, then the switches read
                           "set var throotle = 1000", "delete", "tbreak HAL_GPIO_ReadPin",
                           "continue", "monitor expect dac1 == 1000", "detach"});
  EXPECT_TRUE(has(s.gdb, "holds: dac1 == 0")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "holds: dac1 == 1000")) << s.gdb;
  // Detached, the firmware goes back to a released pedal by the end.
  EXPECT_EQ(s.runner_exit, 1) << s.runner;
  EXPECT_TRUE(has(s.runner, "expected dac1 == 1000, got 0")) << s.runner;
}

TEST_F(GdbOnTheBoard, MonitorStimuliGoThroughTheScenarioParser) {
  const Session s =
      debug("run 100ms\nexpect PD6 high\n",
            {"break main", "continue", "monitor input PB11 high", "monitor run 20ms",
             "monitor time", "monitor expect PD6 high", "monitor pedal",
             "monitor write AHBPrescTable[0] 5", "monitor fault irq SysTick", "monitor reset",
             "maintenance flush register-cache", "print/x $pc", "continue"});
  EXPECT_TRUE(has(s.gdb, "input PB11 high at")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "running 20ms from")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "holds: PD6 high")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "monitor:1:6: expected")) << s.gdb; // a level after `pedal`
  // What a scenario may not write, the prompt may not either; SysTick is SysTick.
  EXPECT_TRUE(has(s.gdb, "monitor:1:7: expected a variable the firmware writes, got "
                         "'AHBPrescTable', which is a constant (read-only)"))
      << s.gdb;
  EXPECT_TRUE(has(s.gdb, "fault irq SysTick at")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "= 0x8001774")) << s.gdb; // Reset_Handler again
  EXPECT_TRUE(has(s.gdb, "exited normally")) << s.gdb;
  EXPECT_EQ(s.runner_exit, 0) << s.runner;
}

// A probe's habit: `monitor reset halt` leaves the core at its reset vector.
TEST_F(GdbOnTheBoard, MonitorResetHaltStopsAtTheResetVector) {
  const Session s =
      debug("run 100ms\n", {"break main", "continue", "monitor reset halt",
                            "maintenance flush register-cache", "print/x $pc", "continue"});
  EXPECT_TRUE(has(s.gdb, "the core starts again at its reset vector")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "= 0x8001774")) << s.gdb; // Reset_Handler
  EXPECT_TRUE(has(s.gdb, "Breakpoint 1, main")) << s.gdb;
  EXPECT_EQ(s.runner_exit, 0) << s.runner;
}

TEST_F(GdbOnTheBoard, InterruptWhileRunningThenKill) {
  const Session s = debug("run 100s\n", {"continue", "monitor time", "kill"}, [](Process &gdb) {
    // Ctrl-C: gdb sends the interrupt to the running core.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::kill(gdb.pid(), SIGINT);
  });
  EXPECT_TRUE(has(s.gdb, "Program received signal SIGINT")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "board units")) << s.gdb;
  EXPECT_EQ(s.runner_exit, 2) << s.runner;
  EXPECT_TRUE(has(s.runner, "gdb killed the run")) << s.runner;
}

TEST_F(GdbOnTheBoard, AFaultStopsAsSuchAndTheRunEndsWithTheScenariosVerdict) {
  const Session s = debug("at 10ms fault bus\nat 20ms expect state == running\n",
                          {"continue", "bt 1", "continue"});
  EXPECT_TRUE(has(s.gdb, "Program received signal SIGSEGV")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "HardFault_Handler")) << s.gdb;
  EXPECT_TRUE(has(s.gdb, "exited with code 01")) << s.gdb;
  EXPECT_EQ(s.runner_exit, 1) << s.runner;
}

} // namespace
