// The suite's worker: one scenario on one core, in a process of its own,
// its outcome written as JSON for the suite to gather. Whatever happens in
// the run stays in this process: a crash here is the suite's "could not be
// run" for this scenario alone.
#include "coverage/execution.h"
#include "scenario/board_target.h"
#include "scenario/parser.h"
#include "scenario/recorders.h"
#include "scenario/runner.h"
#include "scenario/suite.h"

#include "vboard/emulated_core.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

namespace scenario {

namespace {

// Written under a temporary name and renamed, so the suite sees a whole
// file or none.
bool write_whole(const std::string &path, const std::string &text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

} // namespace

int run_worker(const WorkerJob &job) {
  nlohmann::json r;
  r["verdict"] = "error";
  const auto finish = [&] { return write_whole(job.result, r.dump()) ? 0 : 2; };

  auto parsed = parse_file(job.file);
  if (!parsed) {
    r["error"] = parsed.error.str(job.file);
    return finish();
  }
  const Scenario &sc = *parsed.scenario;
  vboard::BoardOptions options;
  options.core = job.core;
  options.crystal = sc.crystal;
  std::unique_ptr<Target> target;
  try {
    target = make_board_target(options);
  } catch (const std::exception &e) {
    r["error"] = fmt::format("cannot build the board: {}", e.what());
    return finish();
  }
  if (auto problem = check(sc, *target)) {
    r["error"] = problem->str(job.file);
    return finish();
  }

  coverage::ExecutionCounts counts;
  std::optional<coverage::BlockFeed> feed;
  if (!job.coverage_raw.empty()) {
    auto *core = dynamic_cast<vboard::EmulatedCore *>(target->debuggable());
    if (core == nullptr) {
      r["error"] = "coverage from executed instructions needs the emulated core";
      return finish();
    }
    feed.emplace(core->image(), counts);
    core->set_observer(&*feed);
  }

  std::ostringstream table;
  Probe probe(*target);
  TableWriter writer(table, vboard::ms(100));
  std::vector<Recorder *> recorders{&writer};
  RunOptions run_options;
  run_options.sample = vboard::ms(1);
  RunResult result;
  try {
    result = run(sc, *target, probe, recorders, run_options);
  } catch (const std::exception &e) {
    r["error"] = fmt::format("the run broke down: {}", e.what());
    return finish();
  }
  if (feed) {
    dynamic_cast<vboard::EmulatedCore *>(target->debuggable())->set_observer(nullptr);
    std::ostringstream raw;
    counts.save(raw);
    if (!write_whole(job.coverage_raw, raw.str())) {
      r["error"] = fmt::format("cannot write {}", job.coverage_raw);
      return finish();
    }
  }

  fmt::print(table, "{}\n", result.verdict());
  r["verdict"] = result.passed() ? "passed" : "failed";
  r["held"] = result.held;
  r["end"] = format_time(result.end);
  r["end_seconds"] = static_cast<double>(result.end) / static_cast<double>(vboard::kTimeHz);
  r["state"] = std::string{state_name(result.final_state)};
  r["table"] = table.str();
  auto &failures = r["failures"] = nlohmann::json::array();
  for (const auto &f : result.failures)
    failures.push_back({{"line", f.where.line},
                        {"time", format_time(f.time)},
                        {"expected", f.expected},
                        {"got", f.got}});
  // The board goes first: the native core's instrumented firmware writes
  // its counters as it is unloaded.
  target.reset();
  return finish();
}

} // namespace scenario
