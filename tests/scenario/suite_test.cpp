// `vboard test` as CI meets it: the program run over folders of scenario
// files, its lines, summary and exit code, and its JUnit report checked by
// xmllint against the format's schema and read back by a JUnit consumer
// (Debian's python3-junitparser).
#include "debugger/process.h"
#include "scenario/suite.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using debugger_testing::Process;

namespace {

// The parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends, before a program started
// next reads it. A file already there is replaced.
void write(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened reads as "", so a missing report or a lost file shows up as a
// failed comparison in the caller.
std::string read(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds its own copy of the text, since the Process it came from is gone once run() returns.
struct Ran {
  int code;
  std::string output;
};

// Takes args by value because the program's path is put in front of them; callers start with the
// subcommand. The output is read after finish() has waited for the program.
Ran run(std::vector<std::string> args, int seconds = 300) {
  args.insert(args.begin(), VBOARD_RUNNER);
  Process p(args);
  const int code = p.finish(seconds);
  return {code, p.output()};
}

// A folder of scenarios: one that passes, one whose expectation fails, one
// that does not parse (in a subfolder), and one naming a variable the
// firmware does not have.
class SuiteFolder : public ::testing::Test {
protected:
  // The folder's name joins the process id and the test's name, so tests running at once in
  // separate processes do not share scenarios or reports.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vboard-suite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run with the same process id may have left a folder here, and its extra scenarios
    // would upset the counts the tests expect.
    fs::remove_all(dir_);
    write(dir_ / "cases/pass.scn", "pedal 0\nat 50ms expect throotle == 0\n");
    write(dir_ / "cases/fail.scn",
          "pedal 0\nat 20ms expect dac1 == 0\nat 50ms expect throotle == 7\n");
    write(dir_ / "cases/broken/syntax.scn", "pedal 0\nat 10ms expect throotle === 0\n");
    write(dir_ / "cases/broken/unknown.scn", "at 10ms expect no_such_variable == 0\n");
    // Lacks the .scn ending, so it must not be counted: four runs, not five.
    write(dir_ / "cases/notes.txt", "not a scenario\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The program prints paths the way it was given them, so the expected lines are built from this
  // same string.
  std::string cases() const { return (dir_ / "cases").string(); }
  fs::path dir_;
};

// xmllint against the schema; "" when the report validates, else its complaint.
std::string schema_problems(const fs::path &report) {
  const std::string schema = VBOARD_SOURCE_DIR "/tests/scenario/data/junit.xsd";
  // With --noout the report itself is not echoed, which leaves xmllint's messages as the output.
  Process lint({"xmllint", "--noout", "--schema", schema, report.string()});
  const int code = lint.finish(60);
  return code == 0 ? std::string{} : lint.output();
}

// The report as a JUnit consumer reads it: one line per testcase,
// "suite|classname|name|result|message|system-out length".
std::string consumed(const fs::path &report) {
  // A raw string, so the backslashes reach Python as written. Line ends inside a result's text are
  // turned into a backslash and an n, which keeps each testcase on one line for the regexes. The
  // text stands between message and length, each suite also gets a line with its counts, and a
  // case with no result entry prints as passed.
  const std::string script = R"(
import sys
from junitparser import JUnitXml, Failure, Error, Skipped
xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    props = {p.name: p.value for p in suite.properties()}
    print('suite|%s|tests=%d|failures=%d|errors=%d|skipped=%d|partial=%s' % (
        suite.name, suite.tests, suite.failures, suite.errors, suite.skipped, props.get('partial')))
    for case in suite:
        kind, message, text = 'passed', '', ''
        for r in case.result:
            kind = type(r).__name__.lower()
            message, text = r.message or '', r.text or ''
        print('case|%s|%s|%s|%s|%s|%s|out=%d' % (suite.name, case.classname, case.name, kind,
              message, text.replace('\n', '\\n'), len(case.system_out or '')))
)";
  Process py({"/usr/bin/python3", "-c", script, report.string()});
  const int code = py.finish(60);
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(code, 0) << py.output();
  return py.output();
}

TEST_F(SuiteFolder, EveryScenarioRunsAndTheReportHoldsEachOutcome) {
  // The fixture does not make the reports folder, so the program has to create it.
  const fs::path report = dir_ / "reports/junit.xml";
  const Ran r = run({"test", cases(), "--core", "native", "-j", "2", "--junit", report.string()});
  // A scenario that could not be run outweighs a failed one.
  EXPECT_EQ(r.code, 2) << r.output;
  const std::string c = cases();
  EXPECT_NE(r.output.find("PASS  native   " + c + "/pass.scn  board 50ms"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("FAIL  native   " + c + "/fail.scn  board 50ms"), std::string::npos);
  EXPECT_NE(r.output.find(c + "/fail.scn:3: at 50ms: expected throotle == 7, got 0"),
            std::string::npos);
  // The parse error points at the line and column; the others still ran.
  EXPECT_NE(
      r.output.find("ERROR native   " + c + "/broken/syntax.scn  " + c + "/broken/syntax.scn:2:"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(c + "/broken/unknown.scn:1:"), std::string::npos);
  EXPECT_NE(r.output.find("4 runs in"), std::string::npos);
  // The closing line counts the two errors among the failed ones, 1 + 2 = 3, whereas the JUnit
  // suite below keeps them apart as failures=1 and errors=2.
  EXPECT_NE(r.output.find("2 could not be run: 1 passed, 3 failed\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("notes.txt"), std::string::npos);

  EXPECT_EQ(schema_problems(report), "");
  const std::string seen = consumed(report);
  EXPECT_NE(seen.find("suite|native|tests=4|failures=1|errors=2|skipped=0|partial=false"),
            std::string::npos)
      << seen;
  // classname from the folder, name from the file.
  const std::string cls = std::regex_replace(c, std::regex("/"), ".");
  // Each slash becomes a dot, the leading one too: /tmp/x/cases gives .tmp.x.cases, and the
  // subfolder adds .broken.
  EXPECT_NE(seen.find("case|native|" + cls + "|pass|passed|"), std::string::npos) << seen;
  EXPECT_NE(seen.find("case|native|" + cls + ".broken|syntax|error|" + c + "/broken/syntax.scn:2:"),
            std::string::npos)
      << seen;
  // The failure carries every failed expectation: file:line, expected,
  // actual, board time; the table is in system-out.
  std::smatch m;
  // The dots of the class name are escaped so that they match only dots. The first group is the
  // failure text, kept inside its column by [^|]*, and the second is the length of system-out.
  const std::regex failure(
      "case\\|native\\|" + std::regex_replace(cls, std::regex("\\."), "\\.") +
      "\\|fail\\|failure\\|1 of 2 expectations failed[^|]*\\|([^|]*)\\|out=(\\d+)");
  ASSERT_TRUE(std::regex_search(seen, m, failure)) << seen;
  // The whole text is compared, so the dac1 expectation that held must not be listed.
  EXPECT_EQ(m[1].str(), c + "/fail.scn:3: at 50ms: expected throotle == 7, got 0\\n");
  EXPECT_GT(std::stoi(m[2].str()), 100);
  // The script prints only the length of system-out, so the table's heading is looked for in the
  // report file itself.
  EXPECT_NE(read(report).find("time [s]  pedal steering throotle"), std::string::npos);
}

TEST_F(SuiteFolder, ExitCodeSaysTheWorstOutcome) {
  struct Case {
    std::string filter;
    int code;
    std::string closing;
  };
  for (const Case &k :
       {Case{"pass", 0, "1 passed, 0 failed\n"}, Case{"fail*", 1, "0 passed, 1 failed\n"},
        Case{"*/broken/*", 2, "0 passed, 2 failed\n"},
        Case{"nothing-matches", 2, "no scenario matches --filter nothing-matches"}}) {
    const Ran r = run({"test", cases(), "--core", "native", "-q", "--filter", k.filter});
    EXPECT_EQ(r.code, k.code) << k.filter << "\n" << r.output;
    EXPECT_NE(r.output.find(k.closing), std::string::npos) << k.filter << "\n" << r.output;
  }
  // Quiet: the passing scenario has no line of its own.
  const Ran quiet = run({"test", cases(), "--core", "native", "-q", "--filter", "pass"});
  EXPECT_EQ(quiet.output.find("PASS"), std::string::npos) << quiet.output;
}

TEST_F(SuiteFolder, BadInvocationsAreRefusedBeforeAnythingRuns) {
  // A file that is not coverage output; the --coverage case must refuse this folder, and the last
  // check makes sure the file was left alone.
  write(dir_ / "busy/other.txt", "someone's file\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case &k :
       {Case{{"test", (dir_ / "missing").string()}, "missing: no such file or folder"},
        Case{{"test", cases(), "--shard", "3/2"}, "--shard 3/2: expected K/N with 1 <= K <= N"},
        Case{{"test", cases(), "--shard", "x"}, "--shard x: expected K/N"},
        Case{{"test", cases(), "--coverage", (dir_ / "busy").string()},
             "the folder holds other files"},
        Case{{"test", cases(), "--junit", (dir_ / "cases").string()}, "Is a directory"}}) {
    const Ran r = run(k.args);
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find(k.message), std::string::npos) << r.output;
    // These runs are not quiet and most of them name a folder with a passing scenario, so a PASS
    // line would betray that work had started.
    EXPECT_EQ(r.output.find("PASS"), std::string::npos) << r.output;
  }
  EXPECT_EQ(read(dir_ / "busy/other.txt"), "someone's file\n");
}

TEST(SuiteShards, EveryScenarioFallsInExactlyOneShardWhateverElseIsThere) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i)
    files.push_back("scenarios/area" + std::to_string(i % 4) + "/case" + std::to_string(i) +
                    ".scn");
  for (unsigned n : {1U, 2U, 3U, 7U}) {
    std::map<std::string, int> seen;
    for (unsigned k = 1; k <= n; ++k)
      for (const auto &f : files)
        if (scenario::in_shard(f, k, n)) ++seen[f];
    // A file that no shard takes has no entry in the map, so the size check finds the missing ones
    // and the loop below finds those taken twice.
    EXPECT_EQ(seen.size(), files.size()) << n;
    for (const auto &[f, times] : seen)
      EXPECT_EQ(times, 1) << f << " in " << n << " shards";
  }
  // A scenario's shard depends on its own name alone.
  for (const auto &f : files) {
    // in_shard gets a name and two numbers but no list of files, so asking again must give the
    // same answer. The search ends because some shard of three takes the file, as counted above.
    unsigned k = 1;
    while (!scenario::in_shard(f, k, 3))
      ++k;
    EXPECT_TRUE(scenario::in_shard(f, k, 3));
  }
  struct Case {
    std::string text;
    bool ok;
  };
  // Shards count from 1 to N, which rules out 0/4 and 5/4. The last three hold text that
  // std::stoul would let through: trailing characters, a minus sign and a leading space.
  for (const Case &c :
       {Case{"1/1", true}, Case{"2/4", true}, Case{"0/4", false}, Case{"5/4", false},
        Case{"2/", false}, Case{"2/4x", false}, Case{"-1/4", false}, Case{" 1/2", false}})
    EXPECT_EQ(scenario::parse_shard(c.text).has_value(), c.ok) << c.text;
}

TEST_F(SuiteFolder, ShardsOfTheProgramSplitTheSuite) {
  for (int i = 0; i < 6; ++i)
    write(dir_ / "many" / ("s" + std::to_string(i) + ".scn"), "pedal 0\nat 5ms expect dac1 == 0\n");
  // A multiset keeps repeats. If one scenario ran twice and another not at all, its size would
  // still be 6, but the set made from it would hold 5.
  std::multiset<std::string> ran;
  for (const char *shard : {"1/3", "2/3", "3/3"}) {
    const Ran r = run({"test", (dir_ / "many").string(), "--core", "native", "--shard", shard});
    EXPECT_EQ(r.code, 0) << r.output;
    std::smatch m;
    std::string rest = r.output;
    while (std::regex_search(rest, m, std::regex("PASS  native   (\\S+)"))) {
      // The match points into rest, so the path is copied out before rest is cut down to what
      // follows the match.
      ran.insert(m[1].str());
      rest = m.suffix();
    }
  }
  EXPECT_EQ(ran.size(), 6U);
  EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()).size(), 6U);
}

TEST_F(SuiteFolder, AWorkerThatCrashesIsThatScenariosErrorAndTheOthersFinish) {
  // 600 s of board time keeps this worker busy until the signal arrives, while the other scenario
  // ends after 5 ms.
  write(dir_ / "crash/doomed.scn",
        "pedal 3000\nat 300ms pedal 2900\nat 600s expect throotle == 2900\n");
  write(dir_ / "crash/fine.scn", "pedal 0\nat 5ms expect dac1 == 0\n");
  const fs::path report = dir_ / "crash.xml";
  Process suite({VBOARD_RUNNER, "test", (dir_ / "crash").string(), "--core", "native", "-j", "2",
                 "--junit", report.string()});
  ASSERT_TRUE(suite.wait_for("fine.scn", 120)) << suite.output();
  // The board under the doomed scenario goes down as a crash would take it.
  Process find({"pgrep", "-f", "test --worker " + (dir_ / "crash/doomed.scn").string()});
  // pgrep exits with 0 when it found a process. Without one its output has no number, and
  // std::stoi would throw.
  ASSERT_EQ(find.finish(10), 0) << find.output();
  ::kill(std::stoi(find.output()), SIGSEGV);
  EXPECT_EQ(suite.finish(60), 2) << suite.output();
  // Signal 11 is SIGSEGV on Linux. The report counts the lost worker as an error, not as a failed
  // expectation.
  EXPECT_NE(suite.output().find("ERROR native   " + (dir_ / "crash/doomed.scn").string() +
                                "  the worker died of signal 11"),
            std::string::npos)
      << suite.output();
  EXPECT_NE(suite.output().find("1 could not be run: 1 passed, 1 failed\n"), std::string::npos)
      << suite.output();
  EXPECT_EQ(schema_problems(report), "");
  EXPECT_NE(
      consumed(report).find("suite|native|tests=2|failures=0|errors=1|skipped=0|partial=false"),
      std::string::npos);
}

TEST_F(SuiteFolder, CtrlCStopsTheWorkersAndWritesAPartialReport) {
  // Long runs: the suite is stopped while they are under way.
  for (int i = 0; i < 3; ++i)
    write(dir_ / "long" / ("l" + std::to_string(i) + ".scn"),
          "pedal 3000\nat 300ms pedal 2900\nat 600s expect throotle == 2900\n");
  // With -j 4 this one has a worker beside the three long runs, so it finishes first and the
  // counts come out as 1 finished and 3 skipped.
  write(dir_ / "long/a_quick.scn", "pedal 0\nat 5ms expect dac1 == 0\n");
  const fs::path report = dir_ / "partial.xml";
  Process suite({VBOARD_RUNNER, "test", (dir_ / "long").string(), "--core", "native", "-j", "4",
                 "--junit", report.string()});
  // Waiting for the quick scenario's line fixes what is finished when the signal is sent. The
  // signal goes to the suite's process alone, whereas a terminal's Ctrl-C reaches the whole
  // foreground group, so the suite has to stop its workers itself.
  ASSERT_TRUE(suite.wait_for("a_quick.scn", 120)) << suite.output();
  ::kill(suite.pid(), SIGINT);
  EXPECT_EQ(suite.finish(60), 2) << suite.output();
  EXPECT_NE(suite.output().find("interrupted: 1 of 4 runs finished"), std::string::npos)
      << suite.output();
  EXPECT_NE(suite.output().find("1 passed, 0 failed, 3 skipped\n"), std::string::npos)
      << suite.output();
  EXPECT_NE(suite.output().find("(partial)"), std::string::npos);
  EXPECT_EQ(schema_problems(report), "");
  const std::string seen = consumed(report);
  // The skipped runs still count in tests=4, so a reader of the report can see how much is
  // missing.
  EXPECT_NE(seen.find("suite|native|tests=4|failures=0|errors=0|skipped=3|partial=true"),
            std::string::npos)
      << seen;
  // No worker is left behind.
  Process ps({"pgrep", "-f", "test --worker " + (dir_ / "long").string()});
  // pgrep exits with 1 when no process matches; a bad pattern would give another code and fail
  // here.
  EXPECT_EQ(ps.finish(10), 1) << ps.output();
}

} // namespace
