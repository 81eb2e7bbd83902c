// `vboard run --gdb` refusals, as the user meets them: nothing runs, exit
// code 2, a line that says what to do instead.
#include "debugger/process.h"

#include <gtest/gtest.h>

namespace {

using debugger_testing::Process;

TEST(GdbOption, RefusedWithAReasonAndNothingRun) {
  const std::string scn = std::string(VBOARD_SOURCE_DIR) + "/scenarios/serial.scn";
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {{"--gdb", "3333"}, "gdb --args vboard run"}, // the native core: the host's gdb
      {{"--core", "emulated", "--gdb", "nowhere"}, "expected [HOST:]PORT"},
      {{"--core", "emulated", "--gdb", "127.0.0.1:99999"}, "expected [HOST:]PORT"},
      {{"--core", "emulated", "--gdb", "no.such.host.invalid:3333"}, "cannot listen for gdb on"},
      {{"--core", "emulated", "--gdb-wait"}, "--gdb-wait requires --gdb"},
      {{"--core", "emulated", "--history", "10s"}, "--history requires --gdb"},
      {{"--core", "emulated", "--gdb", "0", "--history", "10"},
       "--history: expected a time such as 10s, or 0 for none, got '10'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {VBOARD_RUNNER, "run", scn, "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process runner(argv);
    EXPECT_EQ(runner.finish(30), 2) << c.says << "\n" << runner.output();
    EXPECT_NE(runner.output().find(c.says), std::string::npos) << runner.output();
    EXPECT_EQ(runner.output().find("expectations:"), std::string::npos) << runner.output();
  }
}

} // namespace
