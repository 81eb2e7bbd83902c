/*
 * Declares the test command's options and runs what they ask for in one of three ways: joining
 * outside counters to a coverage report, acting as the worker for one scenario, or running the
 * suite. The suite path picks the files by filter and shard, checks the report targets, runs,
 * prints the summary and then writes the coverage and JUnit reports. Usage and file problems are
 * told on standard error and give exit code 2.
 */
#include "scenario/test_command.h"

#include "scenario/junit.h"
#include "scenario/outputs.h"
#include "scenario/suite.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

namespace scenario {

namespace {

// Filled by the command-line parser and read by run_test afterwards. An empty string means the
// option was not given; jobs at 0 means one per CPU.
struct TestOptions {
  std::vector<std::string> paths;
  std::string core = "both";
  unsigned jobs = 0;
  std::string junit, coverage, filter, shard;
  bool quiet = false;
  // The worker's side (hidden): one scenario, its result to a file.
  std::string worker, result, coverage_raw;
  // Counters of the instrumented native firmware written elsewhere.
  std::string add_counters;
};

// "scenarios/drive.scn: 1 passed" ... "12 runs in 20.1s: 11 passed, 1 failed, 0 skipped"
void print_summary(const SuiteResult &r, const std::vector<vboard::CoreKind> &cores,
                   std::ostream &out) {
  std::size_t passed = 0, failed = 0, errors = 0, skipped = 0;
  for (auto core : cores) {
    std::size_t p = 0, f = 0, e = 0, s = 0;
    for (const auto &o : r.outcomes) {
      if (o.core != core) continue;
      p += o.verdict == Verdict::passed ? 1 : 0;
      f += o.verdict == Verdict::failed ? 1 : 0;
      e += o.verdict == Verdict::error ? 1 : 0;
      s += o.verdict == Verdict::not_run ? 1 : 0;
    }
    // With a single core these lines would repeat the total. Runs that ended in an error are
    // counted among the failed and named again in brackets: 3 failed and 1 error print as 4 failed
    // (1 could not be run).
    if (cores.size() > 1)
      fmt::print(out, "  {:<8} {} passed, {} failed{}{}\n",
                 core == vboard::CoreKind::emulated ? "emulated" : "native", p, f + e,
                 e ? fmt::format(" ({} could not be run)", e) : std::string{},
                 s ? fmt::format(", {} skipped", s) : std::string{});
    passed += p, failed += f, errors += e, skipped += s;
  }
  fmt::print(out, "{} run{} in {:.1f}s{}{}: {} passed, {} failed{}\n", r.outcomes.size(),
             r.outcomes.size() == 1 ? "" : "s", r.wall_seconds,
             r.shard.empty() ? std::string{} : fmt::format(" (shard {})", r.shard),
             errors ? fmt::format(", {} could not be run", errors) : std::string{}, passed,
             failed + errors, skipped ? fmt::format(", {} skipped", skipped) : std::string{});
}

int run_test(const TestOptions &o) {
  if (!o.add_counters.empty()) {
    if (o.coverage.empty()) {
      fmt::print(std::cerr, "vboard: --add-counters needs --coverage DIR: the report they join\n");
      return 2;
    }
    if (auto problem = check_coverage_dir(o.coverage)) {
      fmt::print(std::cerr, "{}\n", *problem);
      return 2;
    }
    if (auto problem = add_native_counters(o.add_counters, o.coverage, std::cout)) {
      fmt::print(std::cerr, "vboard: {}\n", *problem);
      return 2;
    }
    return 0;
  }
  if (!o.worker.empty()) {
    // A worker takes one core: a value other than emulated, the default both included, means
    // native.
    WorkerJob job{o.worker,
                  o.core == "emulated" ? vboard::CoreKind::emulated : vboard::CoreKind::native,
                  o.result, o.coverage_raw};
    return run_worker(job);
  }

  SuiteOptions suite;
  // With both, the two tests hold and native goes first; the summary lines and the coverage
  // reports follow this order.
  if (o.core != "emulated") suite.cores.push_back(vboard::CoreKind::native);
  if (o.core != "native") suite.cores.push_back(vboard::CoreKind::emulated);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  suite.jobs = o.jobs != 0 ? o.jobs : std::max(1U, std::thread::hardware_concurrency());
  suite.quiet = o.quiet;
  suite.progress = ::isatty(STDOUT_FILENO) != 0 ? Progress::bar : Progress::lines;
  suite.coverage = o.coverage;
  suite.program = "/proc/self/exe";
  {
    std::error_code ec;
    // /proc/self names whichever process looks at it, so the link is resolved to a real path here;
    // the link itself stays as the fallback.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) suite.program = self.string();
  }

  auto found = find_scenarios(o.paths.empty() ? std::vector<std::string>{"scenarios"} : o.paths);
  if (found.error) {
    fmt::print(std::cerr, "{}\n", *found.error);
    return 2;
  }
  std::optional<std::pair<unsigned, unsigned>> shard;
  if (!o.shard.empty()) {
    shard = parse_shard(o.shard);
    if (!shard) {
      fmt::print(std::cerr, "vboard: --shard {}: expected K/N with 1 <= K <= N, such as 2/4\n",
                 o.shard);
      return 2;
    }
    suite.shard = o.shard;
  }
  // Filter and shard both have to accept a file. The shard is decided from the file, K and N
  // alone, so a filter does not move files between shards.
  for (const auto &f : found.files)
    if ((o.filter.empty() || matches_filter(f, o.filter)) &&
        (!shard || in_shard(f, shard->first, shard->second)))
      suite.files.push_back(f);
  if (suite.files.empty() && !o.filter.empty()) {
    fmt::print(std::cerr, "vboard: no scenario matches --filter {}\n", o.filter);
    return 2;
  }
  if (found.files.empty()) {
    fmt::print(std::cerr, "vboard: no scenario files (*.scn) found\n");
    return 2;
  }

  // The report files and the coverage folder are looked at before anything runs.
  std::optional<OutputFile> junit;
  if (!o.junit.empty()) {
    junit.emplace("--junit", o.junit, std::cout);
    std::vector<OutputFile *> outputs{&*junit};
    if (auto problem = check_outputs(outputs, "")) {
      fmt::print(std::cerr, "{}\n", *problem);
      return 2;
    }
    if (auto problem = open_outputs(outputs)) {
      fmt::print(std::cerr, "{}\n", *problem);
      return 2;
    }
  }
  if (!o.coverage.empty()) {
    if (auto problem = check_coverage_dir(o.coverage)) {
      fmt::print(std::cerr, "{}\n", *problem);
      return 2;
    }
    // Counters left by a run that stopped early would otherwise be merged into this run's, as
    // emulated_tracefile takes every .raw file in its folder.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(o.coverage) / ".work", ec);
  }

  // With the report on standard output, the lines and the summary go to the
  // error stream, so the report stays whole.
  std::ostream &out = junit && junit->to_standard_out() ? std::cerr : std::cout;
  // Without a filter an empty shard is no error: the run goes on with no files and still writes
  // its summary and JUnit report.
  if (shard && suite.files.empty())
    fmt::print(out, "shard {} holds none of the {} scenarios\n", o.shard, found.files.size());
  SuiteResult result = run_suite(suite, out);
  print_summary(result, suite.cores, out);
  int code = result.exit_code();
  // A coverage problem turns even a passing run into exit code 2. With no files there are no
  // counters to read, so the step is left out.
  if (!o.coverage.empty() && !suite.files.empty())
    if (report_coverage(suite, result, out)) code = 2;
  if (junit) {
    write_junit(result, suite.cores, junit->stream());
    if (auto problem = junit->commit()) {
      fmt::print(std::cerr, "{}\n", *problem);
      code = 2;
    } else if (!junit->to_standard_out()) {
      fmt::print(out, "wrote {}{}\n", o.junit, result.interrupted ? " (partial)" : "");
    }
  }
  out.flush();
  return code;
}

} // namespace

// The options are bound by reference to the members of o, and the returned function is what keeps
// o alive. The caller must hold on to that function until parsing is done, not just until it has
// the command set up.
std::function<int()> declare_test(CLI::App &cmd) {
  auto o = std::make_shared<TestOptions>();
  cmd.add_option("paths", o->paths,
                 "Scenario files or folders (read for *.scn); default scenarios/");
  cmd.add_option("--core", o->core, "Which cores run each scenario")
      ->check(CLI::IsMember({"native", "emulated", "both"}))
      ->capture_default_str();
  cmd.add_option("-j,--jobs", o->jobs, "Scenarios run at a time (default: the number of CPUs)")
      ->check(CLI::Range(1U, 256U));
  cmd.add_option("--junit", o->junit, "Write a JUnit XML report");
  cmd.add_option("--coverage", o->coverage,
                 "Measure the firmware's coverage; lcov.info, HTML and Cobertura XML in this "
                 "folder (native/ and emulated/ below it with both cores)");
  cmd.add_option("--filter", o->filter,
                 "Only scenarios whose path or name matches this shell pattern");
  cmd.add_option("--shard", o->shard, "Run shard K of N (K/N), a stable share by name");
  cmd.add_flag("--quiet,-q", o->quiet, "Print only failures and the summary");
  cmd.add_option("--add-counters", o->add_counters,
                 "Run nothing: add the gcov counters under this folder (the instrumented native "
                 "firmware run elsewhere, as scripts/fuzz --coverage does) to the native report in "
                 "--coverage DIR");
  // An empty group hides an option from the help; these three are for the suite's own worker
  // processes.
  cmd.add_option("--worker", o->worker)->group("");
  cmd.add_option("--result", o->result)->group("");
  cmd.add_option("--coverage-raw", o->coverage_raw)->group("");
  return [o] { return run_test(*o); };
}

} // namespace scenario
