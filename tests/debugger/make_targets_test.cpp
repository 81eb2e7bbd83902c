// The Makefile's targets build what they need and no more, and only the
// tests reach the npm registry or install Unicorn (the reference the
// emulated core's engine is held against). Run as a user runs them, from the
// source tree (`make -n` shows the commands without running them).
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
      EXPECT_EQ(line.find("--tests"), std::string::npos) << target << ": " << line;
    }
    EXPECT_EQ(host_builds, 1) << target;
  }
  EXPECT_NE(dry_run("test").find("scripts/setup-deps --tests"), std::string::npos);
}

// setup-deps in a tree where nothing is installed yet: npm is called and
// Unicorn installed only when the tests are asked for, so `make run` works
// offline and its program links no Unicorn.
TEST(MakeTargets, OnlyTheTestsRunNpmAndInstallUnicorn) {
  const fs::path root = fs::temp_directory_path() / ("setup-deps-" + std::to_string(::getpid()));
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "tests/dashboard");
  fs::create_directories(root / "bin");
  fs::copy_file(fs::path{VBOARD_SOURCE_DIR} / "scripts/setup-deps", root / "scripts/setup-deps");
  // No package counts as installed; apt-get and npm only leave a mark.
  std::ofstream(root / "bin/dpkg-query") << "#!/bin/sh\nexit 1\n";
  std::ofstream(root / "bin/sudo") << "#!/bin/sh\nexec \"$@\"\n";
  for (const char *tool : {"npm", "apt-get"})
    std::ofstream(root / "bin" / tool)
        << "#!/bin/sh\necho \"$@\" >> \"" << (root / (std::string{tool} + "-called")).string()
        << "\"\n";
  for (const char *f : {"bin/dpkg-query", "bin/sudo", "bin/npm", "bin/apt-get"})
    fs::permissions(root / f, fs::perms::owner_all, fs::perm_options::add);
  auto setup = [&](const std::string &args) {
    fs::remove(root / "npm-called");
    fs::remove(root / "apt-get-called");
    Process p({"sh", "-c",
               "PATH='" + (root / "bin").string() + "':$PATH '" +
                   (root / "scripts/setup-deps").string() + "' " + args});
    EXPECT_EQ(p.finish(60), 0) << args << ": " << p.output();
    std::ifstream apt(root / "apt-get-called");
    return std::string{std::istreambuf_iterator<char>(apt), {}};
  };
  const std::string plain = setup("");
  EXPECT_NE(plain.find("libelf-dev"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("libunicorn-dev"), std::string::npos) << plain;
  EXPECT_FALSE(fs::exists(root / "npm-called")) << "npm ran for the plain setup";

  const std::string tests = setup("--tests");
  EXPECT_NE(tests.find("libunicorn-dev"), std::string::npos) << tests;
  std::ifstream called(root / "npm-called");
  std::string line;
  EXPECT_TRUE(std::getline(called, line));
  EXPECT_NE(line.find("ci"), std::string::npos) << line;
  fs::remove_all(root);
}

} // namespace
