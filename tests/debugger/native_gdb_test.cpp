// The native core under the host's gdb: the firmware is host code loaded
// from a private copy per board, and gdb must find that copy, stop in a
// firmware function and read its variables, as a user would do it.
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using debugger_testing::Process;

bool on_path(const std::string &program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(NativeCoreUnderHostGdb, StopsInAFirmwareFunctionAndReadsItsVariables) {
  if (!on_path("gdb")) GTEST_SKIP() << "the host's gdb is not installed (scripts/setup-deps)";
  const auto scn = std::filesystem::temp_directory_path() /
                   ("native_gdb_" + std::to_string(::getpid()) + ".scn");
  std::ofstream(scn) << "pedal 1000\nrun 30ms\n";
  // A hang is the fault this guards against: gdb opening a path of the
  // board's process that means something else in its own.
  Process gdb({"timeout",
               "120",
               "gdb",
               "-batch",
               "-nx",
               "-ex",
               "set debuginfod enabled off",
               "-ex",
               "set breakpoint pending on",
               "-ex",
               "break HAL_ADC_ConvCpltCallback",
               "-ex",
               "run",
               "-ex",
               "print cnt",
               "-ex",
               "print sizeof(adcVal) / sizeof(adcVal[0])",
               "-ex",
               "kill",
               "--args",
               VBOARD_RUNNER,
               "run",
               scn.string(),
               "--quiet"});
  const int status = gdb.finish(150);
  std::filesystem::remove(scn);
  EXPECT_EQ(status, 0) << gdb.output();
  EXPECT_NE(gdb.output().find("Breakpoint 1, HAL_ADC_ConvCpltCallback"), std::string::npos)
      << gdb.output();
  EXPECT_NE(gdb.output().find("$1 = 0 '\\000'"), std::string::npos) << gdb.output();
  EXPECT_NE(gdb.output().find("$2 = 6"), std::string::npos) << gdb.output();
}

} // namespace
