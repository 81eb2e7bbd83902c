/*
 * Writes a suite's results as a JUnit XML report: one testsuites root, one testsuite for each core
 * asked for, and one testcase for each outcome of that core. write_junit streams straight to `out`
 * in document order, so the totals in a start tag have to be counted by a pass over the outcomes
 * before the elements inside it are written. Text from scenarios, the host or the shard goes
 * through xml_text on its way out.
 */
#include "scenario/junit.h"
#include "scenario/xml_text.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <ostream>

namespace scenario {

namespace {

// The time is UTC and the text carries no zone mark. With a four-digit year it is 19 characters,
// well within the buffer.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  return buf.data();
}

std::string hostname() {
  std::array<char, 256> buf{};
  // The buffer starts zeroed and the call is told of one byte less, so the text ends in a zero
  // even when a long name is cut short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "localhost";
  return buf.data();
}

struct Counts {
  std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
  double time = 0;
};

Counts count(const SuiteResult &r, std::optional<vboard::CoreKind> core) {
  Counts c;
  for (const auto &o : r.outcomes) {
    // Without a core nothing is skipped, which gives the totals for the root element.
    if (core && o.core != *core) continue;
    ++c.tests;
    c.failures += o.verdict == Verdict::failed ? 1 : 0;
    c.errors += o.verdict == Verdict::error ? 1 : 0;
    c.skipped += o.verdict == Verdict::not_run ? 1 : 0;
    c.time += o.wall_seconds;
  }
  return c;
}

void testcase(const ScenarioOutcome &o, std::ostream &out) {
  fmt::print(out, "    <testcase name=\"{}\" classname=\"{}\" file=\"{}\" time=\"{:.3f}\"",
             xml_text(o.name), xml_text(o.classname), xml_text(o.file), o.wall_seconds);
  // Only a pass without a table has no child elements, so it alone can close its tag here.
  if (o.verdict == Verdict::passed && o.table.empty()) {
    fmt::print(out, "/>\n");
    return;
  }
  fmt::print(out, ">\n");
  switch (o.verdict) {
  case Verdict::failed: {
    // With 2 failures and 3 expectations held, this reads "2 of 5 expectations failed; first:
    // ...".
    const std::string message =
        o.failures.empty()
            ? std::string{"failed"}
            : fmt::format("{} of {} expectations failed; first: {}", o.failures.size(),
                          o.failures.size() + static_cast<std::size_t>(o.held),
                          o.failures.front().str(o.file));
    fmt::print(out, "      <failure message=\"{}\" type=\"expectation\">", xml_text(message));
    for (const auto &f : o.failures)
      fmt::print(out, "{}\n", xml_text(f.str(o.file)));
    fmt::print(out, "</failure>\n");
    break;
  }
  case Verdict::error: {
    const std::string first = o.error.substr(0, o.error.find('\n'));
    fmt::print(out, "      <error message=\"{}\" type=\"not run\">{}</error>\n", xml_text(first),
               xml_text(o.error));
    break;
  }
  case Verdict::not_run:
    fmt::print(out, "      <skipped message=\"{}\"/>\n",
               xml_text(o.error.empty() ? "not run: the suite was interrupted" : o.error));
    break;
  case Verdict::passed:
    break;
  }
  if (!o.table.empty()) fmt::print(out, "      <system-out>{}</system-out>\n", xml_text(o.table));
  fmt::print(out, "    </testcase>\n");
}

} // namespace

void write_junit(const SuiteResult &result, const std::vector<vboard::CoreKind> &cores,
                 std::ostream &out) {
  const Counts all = count(result, std::nullopt);
  fmt::print(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  // The root's time is the suite's own wall time, while each testsuite adds up the times of its
  // outcomes; with scenarios run in parallel the two can differ.
  fmt::print(out,
             "<testsuites name=\"vboard test\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
             "skipped=\"{}\" time=\"{:.3f}\">\n",
             all.tests, all.failures, all.errors, all.skipped, result.wall_seconds);
  const std::string when = timestamp();
  const std::string host = hostname();
  int id = 0;
  for (auto core : cores) {
    const Counts c = count(result, core);
    const std::string name = core == vboard::CoreKind::emulated ? "emulated" : "native";
    fmt::print(out,
               "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
               "skipped=\"{}\" time=\"{:.3f}\" timestamp=\"{}\" hostname=\"{}\" id=\"{}\">\n",
               name, c.tests, c.failures, c.errors, c.skipped, c.time, when, xml_text(host), id++);
    fmt::print(out, "    <properties>\n      <property name=\"core\" value=\"{}\"/>\n", name);
    if (!result.shard.empty())
      fmt::print(out, "      <property name=\"shard\" value=\"{}\"/>\n", xml_text(result.shard));
    fmt::print(out, "      <property name=\"partial\" value=\"{}\"/>\n    </properties>\n",
               result.interrupted ? "true" : "false");
    for (const auto &o : result.outcomes)
      if (o.core == core) testcase(o, out);
    fmt::print(out, "  </testsuite>\n");
  }
  fmt::print(out, "</testsuites>\n");
}

} // namespace scenario
