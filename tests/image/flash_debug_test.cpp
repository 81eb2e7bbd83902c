// make flash and make debug need a board; what can be checked without one:
// the commands they would run name the image that make image builds, the
// probe configurations that the installed OpenOCD knows, and a gdb that
// reads the image and finds main.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = VBOARD_SOURCE_DIR;

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run(const std::string &command) {
  Outcome r;
  FILE *p = ::popen(("cd " + kSource.string() + " && " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr)
    r.out += buf.data();
  const int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

bool installed(const std::string &tool) {
  return run("command -v " + tool + " >/dev/null").status == 0;
}

// Shell words of one command line: quotes and backslash escapes resolved.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

// The line of `make -n target` output that starts with `program`.
std::vector<std::string> planned(const std::string &target, const std::string &program) {
  // Run under `make test`, the outer make's flags (jobserver, -s, -w) would
  // leak into this one through the environment.
  const Outcome r =
      run("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n --no-print-directory " + target);
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto w = words(line);
    if (!w.empty() && w[0] == program) return w;
  }
  ADD_FAILURE() << "make -n " << target << " runs no " << program << ":\n" << r.out;
  return {};
}

// The values that follow each occurrence of an option.
std::vector<std::string> option_values(const std::vector<std::string> &w, const std::string &opt) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == opt) out.push_back(w[i + 1]);
  return out;
}

TEST(FlashAndDebug, FlashProgramsTheBuiltImageThroughAnStLink) {
  const auto cmd = planned("flash", "openocd");
  ASSERT_FALSE(cmd.empty());
  const auto configs = option_values(cmd, "-f");
  EXPECT_EQ(configs, (std::vector<std::string>{"interface/stlink.cfg", "target/stm32f4x.cfg"}));
  const auto commands = option_values(cmd, "-c");
  ASSERT_EQ(commands.size(), 1U);
  const auto program = words(commands[0]);
  ASSERT_EQ(program.size(), 5U) << commands[0];
  EXPECT_EQ(program[0], "program");
  EXPECT_EQ(program[1], "build/image/firmware.elf");
  EXPECT_EQ((std::vector<std::string>(program.begin() + 2, program.end())),
            (std::vector<std::string>{"verify", "reset", "exit"}));

  if (!fs::exists(kSource / program[1])) GTEST_SKIP() << program[1] << " not built; make image";
  if (!installed("openocd"))
    GTEST_SKIP() << "openocd not installed (scripts/setup-deps --board): configs not checked";
  // OpenOCD reads both configurations and knows `program`, without a probe.
  std::string probe_free = "openocd";
  for (const auto &c : configs)
    probe_free += " -f " + c;
  const Outcome r =
      run(probe_free + " -c 'puts \"program command: [info procs program]\"; shutdown'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("program command: program"), std::string::npos) << r.out;
}

TEST(FlashAndDebug, DebugStartsOpenOcdAndAGdbThatStopsAtMain) {
  const auto cmd = planned("debug", "scripts/debug");
  ASSERT_EQ(cmd.size(), 2U);
  EXPECT_EQ(cmd[1], "build/image/firmware.elf");

  const Outcome shown = run("scripts/debug --print " + cmd[1]);
  ASSERT_EQ(shown.status, 0) << shown.out;
  std::istringstream lines(shown.out);
  std::string openocd_line, gdb_line;
  std::getline(lines, openocd_line);
  std::getline(lines, gdb_line);
  const auto openocd = words(openocd_line);
  EXPECT_EQ(option_values(openocd, "-f"),
            (std::vector<std::string>{"interface/stlink.cfg", "target/stm32f4x.cfg"}));
  const auto gdb = words(gdb_line);
  ASSERT_GE(gdb.size(), 3U) << gdb_line;
  EXPECT_EQ(gdb[2], cmd[1]);
  EXPECT_EQ(option_values(gdb, "-ex"),
            (std::vector<std::string>{"target extended-remote localhost:3333", "monitor reset halt",
                                      "load", "break main", "continue"}));

  if (!fs::exists(kSource / cmd[1])) GTEST_SKIP() << cmd[1] << " not built; make image";
  if (!installed(gdb[0])) GTEST_SKIP() << gdb[0] << " not installed (scripts/setup-deps)";
  // The same gdb reads the image and places the breakpoint, with no target.
  const Outcome r = run(gdb[0] + " -batch -nx " + cmd[1] + " -ex 'break main'");
  EXPECT_EQ(r.status, 0) << r.out;
  const auto at = r.out.find("Breakpoint 1 at 0x");
  ASSERT_NE(at, std::string::npos) << r.out;
  const unsigned long address = std::stoul(r.out.substr(at + 16), nullptr, 16);
  EXPECT_GE(address, 0x08000000UL) << "main lies in flash";
  EXPECT_LT(address, 0x08100000UL) << "main lies in flash";
}

} // namespace
