// The Makefile's targets build what they need and no more, and only the
// browser tests reach the npm registry. Run as a user runs them, from the
// source tree (`make -n` shows the commands without running them).
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using debugger_testing::Process;

std::string in_tree(const std::string &command) {
  return std::string{"cd '"} + VBOARD_SOURCE_DIR + "' && " + command;
}

std::string dry_run(const std::string &target) {
  Process make({"sh", "-c", in_tree("make -n " + target)});
  EXPECT_EQ(make.finish(60), 0) << make.output();
  return make.output();
}

TEST(MakeTargets, RunDashboardAndDebugBoardBuildOnlyTheRunner) {
  for (const char *target : {"run", "dashboard", "debug-board"}) {
    std::istringstream lines(dry_run(target));
    int host_builds = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("cmake --build --preset host") != std::string::npos) {
        ++host_builds;
        EXPECT_NE(line.find("--target vboard_runner"), std::string::npos) << target << ": " << line;
      }
      EXPECT_EQ(line.find("--browser-tests"), std::string::npos) << target << ": " << line;
    }
    EXPECT_EQ(host_builds, 1) << target;
  }
  EXPECT_NE(dry_run("test").find("scripts/setup-deps --browser-tests"), std::string::npos);
}

// setup-deps in a tree without the browser tests' packages: npm is called
// only when they are asked for, so `make run` works offline.
TEST(MakeTargets, OnlyTheBrowserTestsRunNpm) {
  const fs::path root = fs::temp_directory_path() / ("setup-deps-" + std::to_string(::getpid()));
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "tests/dashboard");
  fs::create_directories(root / "bin");
  fs::copy_file(fs::path{VBOARD_SOURCE_DIR} / "scripts/setup-deps", root / "scripts/setup-deps");
  // Every package counts as installed; npm only leaves a mark.
  std::ofstream(root / "bin/dpkg-query") << "#!/bin/sh\necho 'install ok installed'\n";
  std::ofstream(root / "bin/npm") << "#!/bin/sh\necho \"$@\" >> \""
                                  << (root / "npm-called").string() << "\"\n";
  for (const char *f : {"bin/dpkg-query", "bin/npm"})
    fs::permissions(root / f, fs::perms::owner_all, fs::perm_options::add);
  auto setup = [&](const std::string &args) {
    Process p({"sh", "-c",
               "PATH='" + (root / "bin").string() + "':$PATH '" +
                   (root / "scripts/setup-deps").string() + "' " + args});
    EXPECT_EQ(p.finish(60), 0) << args << ": " << p.output();
  };
  setup("");
  EXPECT_FALSE(fs::exists(root / "npm-called")) << "npm ran for the plain setup";
  setup("--browser-tests");
  std::ifstream called(root / "npm-called");
  std::string line;
  EXPECT_TRUE(std::getline(called, line));
  EXPECT_NE(line.find("ci"), std::string::npos) << line;
  fs::remove_all(root);
}

} // namespace
