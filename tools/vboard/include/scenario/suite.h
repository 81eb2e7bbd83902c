// `vboard test`: many scenario files on one or both cores, N at a time, each
// in a process of its own (a crash in one is that scenario's error, not the
// suite's end), with a line per scenario, a progress line, a summary, and the
// JUnit and coverage reports.
//
// Exit codes: 0 every scenario passed; 1 one or more failed; 2 one or more
// could not be run (a parse error, a firmware variable the firmware lacks, a
// crashed run, an interrupted suite) or the suite itself cannot start.
#pragma once

#include "scenario/progress.h"
#include "vboard/board.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace scenario {

enum class Verdict { passed, failed, error, not_run };

// One failed expectation, as the worker reports it.
struct SuiteFailure {
  int line = 0;
  std::string time; // board time, "500ms"
  std::string expected, got;
  // "file:line: at <time>: expected <...>, got <...>"
  std::string str(const std::string &file) const;
};

// One scenario on one core.
struct ScenarioOutcome {
  std::string file;      // as found ("scenarios/drive.scn")
  std::string classname; // its folder, dotted ("scenarios", "scenarios.faults")
  std::string name;      // its file without .scn ("drive")
  vboard::CoreKind core = vboard::CoreKind::native;
  Verdict verdict = Verdict::not_run;
  int held = 0;
  std::vector<SuiteFailure> failures;
  std::string board_time;   // where the run ended ("6s")
  double board_seconds = 0; // the same, for estimates
  std::string final_state;  // "running", "HardFault_Handler"
  double wall_seconds = 0;
  std::string table; // the table and the verdict, as `vboard run` prints them
  std::string error; // why it could not be run
};

struct SuiteResult {
  std::vector<ScenarioOutcome> outcomes; // in the order of the job list
  bool interrupted = false;
  double wall_seconds = 0;
  std::string shard; // "2/4", empty when not sharded
  int exit_code() const;
};

// The scenario files under `paths`: each a file (taken as it is) or a folder
// (read recursively for *.scn), sorted by path within each folder and
// without repeats. The reason when a path is missing or unreadable.
struct Found {
  std::vector<std::string> files;
  std::optional<std::string> error;
};
Found find_scenarios(const std::vector<std::string> &paths);

// `--filter`: a shell pattern matched against the path as shown and against
// the name alone ("serial*", "scenarios/faults/*").
bool matches_filter(const std::string &file, const std::string &pattern);

// `--shard K/N` (K from 1): whether a scenario falls in shard K. Decided by a
// hash of the path as shown, so a scenario keeps its shard whatever else
// is added or removed, and every scenario is in exactly one shard.
bool in_shard(const std::string &file, unsigned k, unsigned n);
// "2/4" -> {2, 4}; nullopt for anything else (K in 1..N).
std::optional<std::pair<unsigned, unsigned>> parse_shard(const std::string &text);

// The folder as a dotted JUnit class name, the file's name without .scn.
std::pair<std::string, std::string> junit_names(const std::string &file);

struct SuiteOptions {
  std::vector<std::string> files; // found, filtered and sharded
  std::vector<vboard::CoreKind> cores;
  unsigned jobs = 1;
  bool quiet = false;
  Progress progress = Progress::lines;
  std::string program;  // the vboard binary the workers run
  std::string shard;    // for the reports
  std::string coverage; // the coverage folder; empty: none
};

// Runs the suite: per-scenario lines, the progress line and the summary on
// `out`. Ctrl-C (SIGINT) or SIGTERM stops the workers; what finished is kept.
SuiteResult run_suite(const SuiteOptions &options, std::ostream &out);

// After the suite: the coverage of the firmware's own code (Core/ and
// platform/) in `options.coverage`, or in its native/ and emulated/ folders
// when both cores ran: lcov.info, the HTML and cobertura.xml, and on `out`
// a summary line and the functions never reached per core. The reason when
// a report cannot be made.
std::optional<std::string> report_coverage(const SuiteOptions &options, const SuiteResult &result,
                                           std::ostream &out);
// Adds gcov counters written by another run of the instrumented native
// firmware (the fuzzer replaying its corpus) under `gcda_dir` to the native
// report in `dir` (dir/native when it holds one, else dir; made when there
// is none yet), and prints the summary line. The reason when that fails.
std::optional<std::string> add_native_counters(const std::string &gcda_dir, const std::string &dir,
                                               std::ostream &out);
// Checks the coverage folder before anything runs: absent, empty, or
// holding a report of an earlier run (which is replaced). The reason if not.
std::optional<std::string> check_coverage_dir(const std::string &dir);

// The worker: plays one scenario on one core and writes its outcome as JSON
// to `result` (and, with `coverage_raw`, the emulated core's execution
// counts). Its exit code is 0 whenever the result was written.
struct WorkerJob {
  std::string file;
  vboard::CoreKind core = vboard::CoreKind::native;
  std::string result;
  std::string coverage_raw; // empty: no coverage
};
int run_worker(const WorkerJob &job);

} // namespace scenario
