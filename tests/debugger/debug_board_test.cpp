// `make debug-board`: the runner waiting with the image at its reset vector,
// gdb-multiarch connected and stopped at main; leaving gdb lets the scenario
// play to its verdict. Run as the Makefile runs it, from the source tree.
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using debugger_testing::Process;

// Checks the debug-board command at two depths. The first test only has the commands printed, by
// make's dry run and by the script's --print, so it needs neither gdb nor a built image. The
// second really runs the script with gdb and reads one combined output for both the breakpoint and
// the scenario's verdict. Both start their shell commands in the source tree, because the script
// and image paths are relative to it.
const std::string kSource = VBOARD_SOURCE_DIR;

// The && keeps the command from running elsewhere if the cd fails. The quotes allow spaces in the
// path, but not a single quote.
std::string in_tree(const std::string &command) { return "cd '" + kSource + "' && " + command; }

TEST(DebugBoard, MakeRunsTheScriptOnTheChosenScenarioAndTheImage) {
  Process make({"sh", "-c", in_tree("make -n debug-board SCENARIO=scenarios/serial.scn")});
  ASSERT_EQ(make.finish(60), 0) << make.output();
  EXPECT_NE(make.output().find("scripts/debug-board scenarios/serial.scn build/image/firmware.elf"),
            std::string::npos)
      << make.output();
  // A fixed port makes the printed text predictable; the backslashes expected below are shell
  // quoting that keeps each -ex argument one word.
  Process shown(
      {"sh", "-c", in_tree("PORT=4444 scripts/debug-board --print scenarios/serial.scn")});
  ASSERT_EQ(shown.finish(60), 0) << shown.output();
  for (const char *part : {"run scenarios/serial.scn --core emulated --quiet --gdb 127.0.0.1:4444 "
                           "--gdb-wait &\n",
                           " -q build/image/firmware.elf -ex target\\ remote\\ 127.0.0.1:4444 -ex "
                           "break\\ main -ex continue"})
    EXPECT_NE(shown.output().find(part), std::string::npos) << part << " in " << shown.output();
}

TEST(DebugBoard, StopsAtMainAndTheScenarioPlaysOnAfterGdb) {
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup-deps)";
  if (!std::filesystem::exists(kSource + "/build/image/firmware.elf"))
    GTEST_SKIP() << "build/image/firmware.elf is missing: make image builds it";
  // The process id keeps test processes running at the same time from sharing a file.
  const auto scn = std::filesystem::temp_directory_path() /
                   ("debug_board_" + std::to_string(::getpid()) + ".scn");
  // The temporary stream closes at the end of this statement, so the scenario is fully written
  // before the script starts.
  std::ofstream(scn) << "run 20ms\nexpect state == running\n";
  Process session({"sh", "-c",
                   in_tree("PORT=0 VBOARD='" + std::string(VBOARD_RUNNER) +
                           "' scripts/debug-board '" + scn.string() + "'")});
  // Wait first: the file must outlive the run that reads it.
  const int status = session.finish(120);
  std::filesystem::remove(scn);
  EXPECT_EQ(status, 0) << session.output();
  EXPECT_NE(session.output().find("Breakpoint 1, main ()"), std::string::npos) << session.output();
  EXPECT_NE(session.output().find("expectations: 1 held, 0 failed"), std::string::npos)
      << session.output();
}

} // namespace
