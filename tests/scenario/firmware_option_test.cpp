// Which firmware runs, as the user meets it: the table's first line names the
// build (path, build id, build time), --firmware and --elf choose another, a
// build older than the firmware's sources is warned about, and a choice that
// does not fit the core is refused before anything runs.
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using debugger_testing::Process;

class FirmwareOption : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vboard-fw-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scn_ = (dir_ / "s.scn").string();
    std::ofstream(scn_) << "pedal 100\nrun 20ms\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Exit code and output of `vboard run s.scn ARGS...`.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::vector<std::string> argv = {VBOARD_RUNNER, "run", scn_};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    int code = p.finish(120);
    return {code, p.output()};
  }
  fs::path dir_;
  std::string scn_;
};

const std::regex kFirmwareLine(
    R"(firmware: native core, (/\S+) \((build id [0-9a-f]+|hash [0-9a-f]{16}), built \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\))");

TEST_F(FirmwareOption, TheTableSaysWhichBuildRanAndAnotherCanBeChosen) {
  auto [code, out] = run({});
  ASSERT_EQ(code, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kFirmwareLine)) << out;
  const fs::path built = m[1].str();
  ASSERT_TRUE(fs::exists(built)) << built;

  // A copy of the shared object, made to look older than every source: it
  // runs, the table names it, and a warning says the sources moved on.
  const fs::path copy = dir_ / "old-firmware.so";
  fs::copy_file(built, copy);
  fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  auto [code2, out2] = run({"--firmware", copy.string()});
  EXPECT_EQ(code2, 0) << out2;
  ASSERT_TRUE(std::regex_search(out2, m, kFirmwareLine)) << out2;
  EXPECT_EQ(m[1].str(), copy.string());
  EXPECT_NE(out2.find("newer than " + copy.string()), std::string::npos) << out2;
  EXPECT_NE(out2.find("this run uses the old build"), std::string::npos) << out2;
  // The fresh build draws no warning.
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

TEST_F(FirmwareOption, AChoiceThatDoesNotFitTheCoreIsRefused) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {{"--elf", "/no/such/firmware.elf"}, "--elf: File does not exist"},
      {{"--firmware", "/no/such/libfirmware.so"}, "--firmware: File does not exist"},
      {{"--elf", "SCN", "--core", "native"}, "--elf is the emulated core's image"},
      {{"--firmware", "SCN", "--core", "emulated"}, "--firmware is the native core's"},
      {{"--firmware", "SCN"}, "cannot build the board"}, // not a shared object
  };
  for (auto c : cases) {
    for (auto &a : c.args)
      if (a == "SCN") a = scn_;
    auto [code, out] = run(c.args);
    EXPECT_EQ(code, 2) << c.says << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("expectations"), std::string::npos) << out;
    EXPECT_EQ(out.find("nothing was checked"), std::string::npos) << out;
  }
}

} // namespace
