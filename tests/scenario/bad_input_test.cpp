// Bad input as a user hands it to `vboard run`: a scenario that reaches
// where it must not, a file that is not a scenario, text that would drive
// the terminal, outputs that cannot be written. Each is refused before
// anything runs (exit 2, a message with the reason, no file written) or
// played as what it says; none crashes, corrupts or exhausts the board.
#include "board/cores.h"
#include "debugger/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using debugger_testing::Process;

class Runner {
public:
  Runner() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / fmt::format("vboard-bad-{}-{}", ::getpid(), name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Runner() { fs::remove_all(dir_); }
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::string write(const std::string &text, const std::string &name = "s.scn") const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // Runs `vboard run <args>`; its exit code (-1: killed after `seconds`,
  // which allow for the sanitizer build's much slower board).
  int run(std::vector<std::string> args, int seconds = 500) {
    args.insert(args.begin(), {VBOARD_RUNNER, "run"});
    Process p(args);
    const int code = p.finish(seconds);
    output_ = p.output();
    return code;
  }
  const std::string &output() const { return output_; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path dir_;
  std::string output_;
};

class OnEachCore : public ::testing::TestWithParam<vboard::CoreKind> {
protected:
  std::string core() const {
    return GetParam() == vboard::CoreKind::native ? "native" : "emulated";
  }
};

// A `write` reaches the firmware's writable variables only. The rest was a
// SIGSEGV on the native core and a write into flash on the emulated one.
TEST_P(OnEachCore, WritesReachOnlyTheFirmwaresVariables) {
  struct Case {
    const char *line;
    const char *says; // after "s.scn:1:"
  };
  const Case refused[] = {
      {"at 10ms write AHBPrescTable[0] 5",
       "15: expected a variable the firmware writes, got 'AHBPrescTable', which is a constant "
       "(read-only)"},
      {"at 10ms write main[0] 0",
       "15: expected a firmware variable, got 'main', which is a function"},
      {"at 10ms expect main == 0",
       "16: expected a firmware variable, got 'main', which is a function"},
      {"at 10ms write throotle 0x1FFFF",
       "24: expected a value that fits throotle (2 bytes: at most 65535 or 0xFFFF), got 131071 "
       "(0x1FFFF)"},
      {"at 10ms write Paket[11] 1", "15: expected an index within Paket (0 to 10), got [11]"},
      {"at 10ms write throotle[1] 1",
       "15: expected throotle without an index (it is not an array), got [1]"},
  };
  Runner r;
  for (const auto &c : refused) {
    const auto scn = r.write(fmt::format("{}\nrun 50ms\n", c.line));
    EXPECT_EQ(r.run({scn, "--core", core(), "--quiet", "--vcd", r.path("w.vcd")}), 2) << c.line;
    EXPECT_EQ(r.output(), fmt::format("{}:1:{}\n", scn, c.says));
    EXPECT_EQ(r.files(), std::vector<std::string>{"s.scn"}) << c.line; // no .part left
  }
  // The variables themselves take what fits, up to their last element.
  const auto scn = r.write("at 10ms write Paket[10] 0xAB\nat 10ms write TimeOutRxFlag 0\n"
                           "at 10ms expect Paket[10] == 0xAB\nat 20ms expect state == running\n");
  EXPECT_EQ(r.run({scn, "--core", core(), "--quiet"}), 0) << r.output();
}

// SysTick taken as SysTick (one more tick), held off as SysTick (no ticks
// while held), NMI as the NMI; before, both cores took IRQ 31 and stopped
// in Default_Handler, and the hold-off did nothing.
TEST_P(OnEachCore, SystemExceptionsAreInjectedAsTheExceptionsTheyAre) {
  Runner r;
  const auto scn = r.write("at 100ms fault irq SysTick\n"
                           "at 150ms fault holdoff SysTick for 50ms\n"
                           "at 250ms fault irq PendSV\n"
                           "at 300ms expect state == running\n"
                           "at 300ms fault irq NMI\n"
                           "at 310ms expect state == NMI_Handler\n");
  EXPECT_EQ(r.run({scn, "--core", core(), "--quiet"}), 0) << r.output();
  // Ticks counted: one per millisecond, one more for the stray one, and
  // 49 fewer for the 50 ms held off (the held tick is taken once).
  const auto ticks = r.write("at 50ms expect uwTick == 0\nat 300ms expect uwTick == 0\n"
                             "at 100ms fault irq SysTick\n"
                             "at 150ms fault holdoff SysTick for 50ms\n",
                             "t.scn");
  const auto plain = r.write("at 50ms expect uwTick == 0\nat 300ms expect uwTick == 0\n", "p.scn");
  auto counted = [&](const std::string &file) {
    EXPECT_EQ(r.run({file, "--core", core(), "--quiet"}), 1);
    std::vector<long> got;
    for (std::size_t at = r.output().find("got "); at != std::string::npos;
         at = r.output().find("got ", at + 1))
      got.push_back(std::stol(r.output().substr(at + 4)));
    EXPECT_EQ(got.size(), 2U) << r.output();
    return got.size() == 2 ? got[1] - got[0] : 0;
  };
  EXPECT_EQ(counted(ticks), counted(plain) + 1 - 49);
}

INSTANTIATE_TEST_SUITE_P(BadInput, OnEachCore, vboard::AllCores(), vboard::CoreName);

// /dev/zero was read without end; a FIFO (or a shell's `<(...)`) is read up
// to the limit; a file too large is refused before it is read.
TEST(BadInput, AScenarioIsReadWithinLimits) {
  Runner r;
  EXPECT_EQ(r.run({"/dev/zero", "--quiet"}, 20), 2);
  EXPECT_EQ(r.output(), "/dev/zero: expected a readable scenario file: it is a device, not a "
                        "file (a scenario is a text file, or a pipe)\n");
  EXPECT_EQ(r.run({"-", "--quiet"}, 20), 2); // standard input is /dev/null here
  EXPECT_EQ(r.output(), "-: expected a readable scenario file: standard input: it is a device, "
                        "not a file (a scenario is a text file, or a pipe)\n");

  const auto big = r.write(std::string(5 << 20, '#'), "big.scn");
  EXPECT_EQ(r.run({big, "--quiet"}, 20), 2);
  EXPECT_EQ(r.output(), big + ": expected a readable scenario file: it is larger than 4 MiB (a "
                              "scenario is a few kilobytes of text)\n");

  const auto fifo = r.path("f.scn");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feeder(
      [&] { std::ofstream(fifo) << "pedal 300\nat 20ms expect state == running\n"; });
  EXPECT_EQ(r.run({fifo, "--quiet"}, 60), 0) << r.output();
  feeder.join();
  std::thread flood([&] {
    // The runner stops reading at the limit: the rest meets a closed pipe,
    // which must not end this process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::ofstream out(fifo);
    const std::string block(1 << 16, '#');
    for (int i = 0; i < 200 && out; ++i) // 12.5 MiB, more than the limit
      out << block;
  });
  EXPECT_EQ(r.run({fifo, "--quiet"}, 60), 2);
  EXPECT_NE(r.output().find("it is larger than 4 MiB"), std::string::npos) << r.output();
  flood.join();
}

// The example: an escape sequence that clears the screen and sets
// the title, and a NUL, arrive in the message as text.
TEST(BadInput, MessagesNeverCarryRawControlCharacters) {
  Runner r;
  const auto scn = r.write(std::string{"at 10ms pedal \x1b[2J\x1b]0;pwned\x07\n"});
  EXPECT_EQ(r.run({scn, "--quiet"}), 2);
  EXPECT_EQ(r.output(), scn + ":1:15: expected a 12-bit code (0..4095) or a voltage such as 1.61V, "
                              "got '\\x1b[2J\\x1b]0;pwned\\x07'\n");
  const auto nul = r.write(std::string{"at 10ms pedal 100\0x\n", 20});
  EXPECT_EQ(r.run({nul, "--quiet"}), 2);
  EXPECT_NE(r.output().find("got '100\\x00x'"), std::string::npos) << r.output();
}

// Outputs are checked before the run: a kernel file failed only after it,
// when the CSV was written and exit 2 hid the failed expectation.
TEST(BadInput, OutputsAreCheckedBeforeAnythingRuns) {
  Runner r;
  const auto scn = r.write("pedal 300\nat 20ms expect dac1 == 5\n");
  const auto csv = r.path("t.csv");
  EXPECT_EQ(r.run({scn, "--quiet", "--csv", csv, "--vcd", "/proc/self/status"}), 2);
  EXPECT_EQ(r.output(), "vboard: cannot write /proc/self/status (--vcd): it lies in /proc or "
                        "/sys, the kernel's own files, which take no output\n");
  EXPECT_EQ(r.run({scn, "--quiet", "--csv", csv, "--vcd", "/proc/self/new.vcd"}), 2);
  EXPECT_NE(r.output().find("which take no output"), std::string::npos) << r.output();
  EXPECT_EQ(r.run({scn, "--quiet", "--csv", ""}), 2);
  EXPECT_NE(r.output().find("expected a file name (or - for standard output), got an empty one"),
            std::string::npos)
      << r.output();
  EXPECT_EQ(r.files(), std::vector<std::string>{"s.scn"});
  // Discarding two outputs is fine; the verdict is the scenario's.
  EXPECT_EQ(r.run({scn, "--quiet", "--csv", "/dev/null", "--vcd", "/dev/null"}), 1) << r.output();
}

// Ramp steps are made as the run reaches them: a ramp of 3.6 billion steps
// took 6.9 GB within seconds before its first step. The figure is printed;
// the bound is only there to catch a laid-out ramp, hundreds of times more.
TEST(BadInput, ALongFineRampCostsNoMemory) {
  Runner r;
  const auto scn = r.write("at 10ms ramp pedal 0 to 4095 over 3599s every 1us\n");
  Process p({VBOARD_RUNNER, "run", scn});
  // The progress line comes after five seconds of a run that is under way.
  ASSERT_TRUE(p.wait_for("vboard: ", 60)) << p.output();
  std::ifstream status(fmt::format("/proc/{}/status", p.pid()));
  long peak_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kb = std::stol(line.substr(6));
  std::printf("peak resident set after the ramp's first steps: %ld MB\n", peak_kb / 1024);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 1024 * 1024);
}

} // namespace
