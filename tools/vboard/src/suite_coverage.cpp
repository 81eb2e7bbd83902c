// The suite's coverage stage: the counters the workers left, turned into
// one report per core. The native core's instrumented firmware wrote gcov
// counters (merged by gcov itself across the workers, under a file lock);
// the emulated core's workers wrote their execution counts, merged here and
// mapped onto the source through the image's line table.
#include "coverage/image_map.h"
#include "coverage/report.h"
#include "scenario/suite.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>

namespace scenario {

namespace fs = std::filesystem;

namespace {

// VBOARD_IMAGE overrides the path built in at compile time; set but empty, it counts as unset.
std::string image_path() {
  const char *env = std::getenv("VBOARD_IMAGE");
  return env != nullptr && *env != '\0' ? env : VBOARD_FIRMWARE_ELF_PATH;
}

// Fills t and returns nothing on success, or returns the text of the problem with t left as it
// was: t is assigned once all counts have been merged and mapped.
std::optional<std::string> emulated_tracefile(const fs::path &work, coverage::Tracefile &t) {
  coverage::ExecutionCounts all;
  std::error_code ec;
  // A folder that cannot be opened gives an empty walk here rather than an exception, so a missing
  // one ends in the message for empty counts below.
  for (const auto &entry : fs::directory_iterator(work, ec)) {
    // Workers write to a name ending in .part and rename it when whole, so a file cut off half way
    // is skipped here.
    if (entry.path().extension() != ".raw") continue;
    std::ifstream in(entry.path());
    coverage::ExecutionCounts one;
    // One unreadable file gives up this core's report, since leaving it out would show code as not
    // reached that a run did reach.
    if (auto problem = one.load(in)) return fmt::format("{}: {}", entry.path().string(), *problem);
    all.merge(one);
  }
  if (all.empty()) return std::string{"no run on the emulated core finished"};
  try {
    t = coverage::map_image(image_path(), all);
  } catch (const std::exception &e) {
    return std::string{e.what()};
  }
  return std::nullopt;
}

} // namespace

// Returns nothing when the folder can take a report, else the message to print. A folder that does
// not exist yet passes.
std::optional<std::string> check_coverage_dir(const std::string &dir) {
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (!fs::exists(st)) return std::nullopt;
  if (!fs::is_directory(st))
    return fmt::format("vboard: --coverage {}: expected a folder, and this is a file", dir);
  bool empty = true, report = false;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    empty = false;
    const auto name = entry.path().filename().string();
    // One known name is enough to accept the folder: lcov.info beside notes.txt passes, notes.txt
    // alone is refused. .work counts too, so a run that stopped before its cleanup does not lock
    // the folder for the next one.
    report =
        report || name == "lcov.info" || name == "native" || name == "emulated" || name == ".work";
  }
  if (ec) return fmt::format("vboard: --coverage {}: {}", dir, ec.message());
  if (!empty && !report)
    return fmt::format("vboard: --coverage {}: the folder holds other files; give an empty or new "
                       "folder, or one with an earlier coverage report",
                       dir);
  if (::access(dir.c_str(), W_OK) != 0)
    return fmt::format("vboard: --coverage {}: not writable", dir);
  return std::nullopt;
}

// Handles the cores one by one; a core that fails is reported and skipped, and the others still
// get their reports. Returns the first problem, which run_test turns into exit code 2.
std::optional<std::string> report_coverage(const SuiteOptions &options, const SuiteResult &result,
                                           std::ostream &out) {
  const fs::path dir = options.coverage;
  const fs::path work = dir / ".work";
  std::optional<std::string> failure;
  for (auto core : options.cores) {
    const std::string name = core == vboard::CoreKind::emulated ? "emulated" : "native";
    // With two cores the reports go to native/ and emulated/ below the folder; a single core
    // writes straight into it.
    const fs::path into = options.cores.size() > 1 ? dir / name : dir;
    coverage::Tracefile t;
    auto problem = core == vboard::CoreKind::native
                       ? coverage::capture_gcov((work / name).string(), t)
                       : emulated_tracefile(work / name, t);
    if (!problem) {
      t.keep_firmware(VBOARD_SOURCE_DIR);
      problem = coverage::write_report(
          t, into.string(), fmt::format("{} core{}", name, result.interrupted ? " (partial)" : ""),
          VBOARD_SOURCE_DIR);
    }
    if (problem) {
      fmt::print(out, "coverage ({}): not written: {}\n", name, *problem);
      failure = failure ? *failure : *problem;
      continue;
    }
    fmt::print(out, "coverage ({}{}): {}; {}\n", name, result.interrupted ? ", partial" : "",
               coverage::summary_line(t.totals()), (into / "index.html").string());
    const auto never = coverage::never_reached(t, fs::path(VBOARD_SOURCE_DIR).string() + "/");
    if (!never.empty()) fmt::print(out, "  functions never reached:\n");
    for (const auto &[file, functions] : never)
      fmt::print(out, "    {}: {}\n", file, fmt::join(functions, ", "));
  }
  // The raw counters go even after a failure, and an error in removing them does not change the
  // result.
  std::error_code ec;
  fs::remove_all(work, ec);
  return failure;
}

// A problem in reading the counters or the earlier report returns before write_report, so the
// report already there stays as it was.
std::optional<std::string> add_native_counters(const std::string &gcda_dir, const std::string &dir,
                                               std::ostream &out) {
  // After a run with both cores the native report sits in native/; otherwise the folder itself is
  // taken as the report.
  const fs::path into =
      fs::exists(fs::path(dir) / "native" / "lcov.info") ? fs::path(dir) / "native" : fs::path(dir);
  coverage::Tracefile t;
  if (auto problem = coverage::capture_gcov(gcda_dir, t)) return problem;
  t.keep_firmware(VBOARD_SOURCE_DIR);
  // The report already there counts too: its records add to these.
  const fs::path earlier = into / "lcov.info";
  if (fs::exists(earlier)) {
    std::ifstream in(earlier);
    if (auto problem = coverage::read_lcov(in, t))
      return fmt::format("{}: {}", earlier.string(), *problem);
  }
  if (auto problem = coverage::write_report(t, into.string(), "native core", VBOARD_SOURCE_DIR))
    return problem;
  fmt::print(out, "coverage (native, with {}): {}; {}\n", gcda_dir,
             coverage::summary_line(t.totals()), (into / "index.html").string());
  return std::nullopt;
}

} // namespace scenario
