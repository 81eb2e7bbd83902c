// The runner's outputs against a real file system: what is not a regular
// file is written through and never replaced, a link keeps being a link, and
// an output that cannot be written stops the run before anything runs or is
// written.
#include "scenario/app.h"

#include "fake_target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace scenario {
namespace {

using testing::FakeTarget;
namespace fs = std::filesystem;

// One input and one expectation that holds, so a run that goes ahead reports one held and none
// failed. The refusal tests compare s.scn with this text afterwards.
constexpr const char *kScenario = "pedal 300\nat 10ms expect dac1 == 300\n";

class Outputs : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. A parameterised test's name
    // contains a slash, which makes this a nested path, so the directory has to be made with
    // create_directories.
    dir_ = fs::temp_directory_path() /
           fmt::format("vboard-out-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run could have the same name
    // and would upset tree().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(path("s.scn")) << kScenario;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // Fills in what the tests share and returns the exit code. gnuplot is set to a path that does
  // not exist, so the result does not depend on whether the machine has it installed.
  int run(Invocation inv) {
    inv.file = path("s.scn");
    inv.gnuplot = path("no-such-gnuplot");
    auto factory = [this](const vboard::BoardOptions &) {
      auto t = std::make_unique<FakeTarget>();
      // The target is handed over as a unique_ptr, so its count is kept in the fixture, where a
      // test can still read it once run_command has returned.
      t->run_calls_out = &runs_;
      return t;
    };
    return run_command(inv, factory, out_, err_);
  }
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed comparison.
  std::string read(const std::string &name) const {
    return (std::stringstream{} << std::ifstream(path(name)).rdbuf()).str();
  }
  // Every entry under the directory, with its kind, so a replaced link or
  // FIFO shows.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir_)) {
      // symlink_status looks at the link itself; status would follow it, report the target's kind
      // and hide that a link had been replaced.
      auto st = fs::symlink_status(e.path());
      const char *kind = fs::is_symlink(st)     ? "@"
                         : fs::is_directory(st) ? "/"
                         : fs::is_fifo(st)      ? "|"
                                                : "";
      names.push_back(e.path().lexically_relative(dir_).string() + kind);
    }
    // Directory iteration has no specified order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
  int runs_ = 0;
};

TEST_F(Outputs, ADeviceIsWrittenThroughAndStaysADevice) {
  Invocation inv;
  inv.vcd = "/dev/null";
  inv.csv = "/dev/null";
  // A character device takes any number of outputs: two are discarded.
  EXPECT_EQ(run(inv), 0) << err_.str();
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(tree(), (std::vector<std::string>{"s.scn"}));
}

TEST_F(Outputs, DashIsStandardOutputAndTheTableMovesToTheErrorStream) {
  Invocation inv;
  inv.csv = "-";
  EXPECT_EQ(run(inv), 0) << err_.str();
  // rfind with position 0 can match at the start only, so this checks a prefix. The CSV must begin
  // the stream with nothing of the table before it.
  EXPECT_EQ(out_.str().rfind("time_s,pedal,", 0), 0u) << out_.str();
  EXPECT_EQ(out_.str().find("expectations"), std::string::npos);
  EXPECT_NE(err_.str().find("expectations: 1 held, 0 failed"), std::string::npos) << err_.str();
  EXPECT_EQ(tree(), (std::vector<std::string>{"s.scn"}));
}

TEST_F(Outputs, ALinkStaysALinkAndItsTargetGetsTheFile) {
  std::ofstream(path("old.csv")) << "old\n";
  // The link's text is relative, so it resolves against the directory the link is in, not the
  // working directory.
  fs::create_symlink("old.csv", path("table.csv"));
  fs::create_directories(path("waves"));
  fs::create_symlink("waves/new.vcd", path("dangling.vcd")); // the target is created
  Invocation inv;
  inv.csv = path("table.csv");
  inv.vcd = path("dangling.vcd");
  EXPECT_EQ(run(inv), 0) << err_.str();
  EXPECT_EQ(tree(), (std::vector<std::string>{"dangling.vcd@", "old.csv", "s.scn", "table.csv@",
                                              "waves/", "waves/new.vcd"}));
  EXPECT_EQ(read("old.csv").rfind("time_s,", 0), 0u);
  EXPECT_EQ(read("waves/new.vcd").rfind("$version", 0), 0u);
}

TEST_F(Outputs, AFifoIsWrittenThroughToItsReader) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  std::string got;
  // Opening a FIFO to read blocks until a writer opens it, so the reader needs its own thread. It
  // finishes at end of file, once the writer closes, and the join below must come before `got` is
  // read.
  std::thread reader([&] { got = read("pipe"); });
  Invocation inv;
  inv.csv = path("pipe");
  EXPECT_EQ(run(inv), 0) << err_.str();
  reader.join();
  EXPECT_EQ(got.rfind("time_s,", 0), 0u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"pipe|", "s.scn"}));
}

// One refused invocation. A null setup means nothing is prepared, and a null path means that
// output is not asked for.
struct Refused {
  const char *name;
  std::function<void(const fs::path &)> setup;
  const char *vcd;
  const char *csv;
  const char *plot;
  const char *message; // with {} for the test's directory
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class RefusedOutputs : public Outputs, public ::testing::WithParamInterface<Refused> {};

// Exit 2 before anything runs: the board never ran, nothing was created,
// nothing already there changed.
TEST_P(RefusedOutputs, ExitTwoWithTheReasonRunningAndWritingNothing) {
  const auto &p = GetParam();
  if (p.setup) p.setup(dir_);
  // Taken after setup, so what the row itself creates counts as already there.
  auto before = tree();
  // Null or empty gives an empty string, which leaves the option unset. One {} is replaced at
  // most, so a row's text can hold a single placeholder.
  auto expand = [&](const char *s) -> std::string {
    if (!s || !*s) return {};
    std::string text = s;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, dir_.string());
    return text;
  };
  Invocation inv;
  inv.vcd = expand(p.vcd);
  inv.csv = expand(p.csv);
  inv.plot = expand(p.plot);
  EXPECT_EQ(run(inv), 2);
  EXPECT_EQ(err_.str(), expand(p.message) + "\n");
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(tree(), before);
  // tree() sees names and kinds but not contents, so a scenario file overwritten in place would
  // show here alone.
  EXPECT_EQ(read("s.scn"), kScenario);
}

// Several rows pair the bad output with a path under `new`, a directory that does not exist, so
// unchanged contents also prove that no directory was made for the other output before the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedOutputs,
    ::testing::Values(
        Refused{"directory", [](const fs::path &d) { fs::create_directories(d / "d"); }, "{}/d",
                "{}/new/t.csv", nullptr, "vboard: cannot write {}/d (--vcd): Is a directory"},
        Refused{"same_path", nullptr, "{}/a", "{}/./a", nullptr,
                "vboard: --vcd and --csv name the same file ({}/./a); give each its own"},
        Refused{"same_file_through_a_link",
                [](const fs::path &d) {
                  std::ofstream(d / "a.vcd") << "keep";
                  fs::create_symlink("a.vcd", d / "b.csv");
                },
                "{}/a.vcd", "{}/b.csv", nullptr,
                "vboard: --vcd and --csv name the same file ({}/b.csv); give each its own"},
        Refused{"the_scenario_itself", nullptr, nullptr, "{}/s.scn", nullptr,
                "vboard: cannot write {}/s.scn (--csv): it is the scenario file"},
        Refused{"under_a_regular_file", nullptr, "{}/new/a.vcd", "{}/s.scn/t.csv", nullptr,
                "vboard: cannot write {}/s.scn/t.csv (--csv): Not a directory"},
        Refused{"both_on_standard_output", nullptr, "-", "/dev/stdout", nullptr,
                "vboard: --vcd and --csv name the same file (/dev/stdout); give each its own"},
        Refused{"a_plot_neither_png_nor_svg", nullptr, nullptr, nullptr, "{}/plot.pdf",
                "vboard: cannot write {}/plot.pdf (--plot): expected a name ending in .png or "
                ".svg"}),
    [](const auto &param_info) { return std::string{param_info.param.name}; });

TEST_F(Outputs, AnUnwritableDirectoryIsRefusedWithTheSystemsReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  fs::create_directories(path("ro"));
  // Read and execute let the directory be listed and entered, but creating t.csv in it needs write
  // permission.
  fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  Invocation inv;
  inv.csv = path("ro/t.csv");
  EXPECT_EQ(run(inv), 2);
  EXPECT_EQ(err_.str(),
            fmt::format("vboard: cannot write {} (--csv): Permission denied\n", inv.csv));
  EXPECT_EQ(runs_, 0);
  // The checks above are EXPECT, which carry on after a failure, so the permissions are put back
  // before TearDown removes the directory.
  fs::permissions(path("ro"), fs::perms::owner_all);
}

} // namespace
} // namespace scenario
