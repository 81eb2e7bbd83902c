#include "scenario/runner.h"

#include "scenario/apply.h"
#include "scenario/printable.h"
#include "scenario/timeline.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <ostream>

namespace scenario {

namespace {

// After the last serial byte's stop bit or the last pulse, the firmware gets
// a millisecond to take it (its handlers need microseconds), and the run ends
// on a whole millisecond, a time one can write in a scenario.
Time settled(Time stimuli_end) {
  if (stimuli_end == 0) return 0;
  const Time ms = vboard::ms(1);
  return (stimuli_end + ms + ms - 1) / ms * ms;
}

// Changes of pins and drives as the board makes them, between two samples:
// each with its exact time and every value as it then stood.
struct ChangeLog {
  Target &target;
  const Probe &probe;
  std::vector<std::uint32_t> current; // empty until the first full sample
  std::vector<std::pair<Time, std::vector<std::uint32_t>>> pending;

  static void told(void *self, int source) {
    auto *log = static_cast<ChangeLog *>(self);
    if (log->current.empty() || !log->probe.refresh(log->current, source)) return;
    Time now = log->target.now();
    if (!log->pending.empty() && log->pending.back().first == now)
      log->pending.back().second = log->current;
    else
      log->pending.emplace_back(now, log->current);
  }
};

} // namespace

std::string ExpectFailure::str(std::string_view file) const {
  return fmt::format("{}:{}: at {}: expected {}, got {}", printable(file), where.line,
                     format_time(time), printable(expected), got);
}

namespace {

// What a statement may do with a firmware symbol: an expectation reads it,
// a `write` changes it, and only memory the firmware itself writes may be
// changed (a constant lies in read-only pages, a function is code).
std::optional<ParseError> check_var(const VarRef &v, const Target &target, const WriteVar *write) {
  const auto info = target.var_info(v.name);
  if (!info)
    return ParseError{v.where, fmt::format("expected a firmware variable, got {}, which the "
                                           "firmware does not have",
                                           quoted(v.name))};
  if (info->kind == vboard::SymbolKind::function)
    return ParseError{v.where, fmt::format("expected a firmware variable, got {}, which is a "
                                           "function",
                                           quoted(v.name))};
  if (write && info->kind == vboard::SymbolKind::constant)
    return ParseError{v.where, fmt::format("expected a variable the firmware writes, got {}, "
                                           "which is a constant (read-only)",
                                           quoted(v.name))};
  const std::uint64_t elements = info->elements();
  // An array's element is named by its index: `Paket == 0` would quietly
  // check Paket[0] alone.
  if (!v.indexed && elements > 1)
    return ParseError{v.where, fmt::format("expected an element such as {}[0], got {}, which is "
                                           "an array",
                                           v.name, quoted(v.name))};
  if (v.index >= elements)
    return ParseError{v.where,
                      elements == 1
                          ? fmt::format("expected {} without an index (it is not an array), got "
                                        "[{}]",
                                        v.name, v.index)
                          : fmt::format("expected an index within {} (0 to {}), got [{}]", v.name,
                                        elements - 1, v.index)};
  if (write && info->element < 4 && (write->value >> (8U * info->element)) != 0) {
    const std::uint32_t most = (1U << (8U * info->element)) - 1U;
    return ParseError{write->value_where,
                      fmt::format("expected a value that fits {} ({} {}: at most {} or 0x{:X}), "
                                  "got {} (0x{:X})",
                                  v.name, info->element, info->element == 1 ? "byte" : "bytes",
                                  most, most, write->value, write->value)};
  }
  return std::nullopt;
}

} // namespace

std::optional<ParseError> check_action(const Action &action, const Target &target) {
  if (auto *e = std::get_if<Expect>(&action); e && e->subject == Expect::Subject::var)
    return check_var(e->var, target, nullptr);
  if (auto *w = std::get_if<WriteVar>(&action)) return check_var(w->var, target, w);
  return std::nullopt;
}

std::optional<ParseError> check(const Scenario &scenario, const Target &target) {
  for (const auto &st : scenario.statements)
    if (auto problem = check_action(st.action, target)) return problem;
  return std::nullopt;
}

std::string RunResult::verdict() const {
  const std::size_t total = static_cast<std::size_t>(held) + failures.size();
  const std::string checked =
      total == 0 ? std::string{"nothing was checked: the scenario has no expectations"}
                 : fmt::format("expectations: {} held, {} failed", held, failures.size());
  return fmt::format("{}; firmware {} at {}", checked,
                     final_state == vboard::RunState::running
                         ? std::string{"running"}
                         : fmt::format("stopped in {}", state_name(final_state)),
                     format_time(end));
}

RunResult run(const Scenario &scenario, Target &target, Probe &probe,
              std::span<Recorder *const> recorders, const RunOptions &options) {
  RunResult result;
  const Time sample = std::max<Time>(options.sample, 1);
  Timeline events(scenario);
  auto before_output = [&] {
    if (options.progress) options.progress->clear();
  };
  // The run lasts until the last statement's time and until every serial
  // byte and pulse it started is over.
  Time end = scenario.end;

  // Pins and drives are recorded as they change; the rest on the grid.
  ChangeLog changes{target, probe, {}, {}};
  if (!recorders.empty()) target.watch_changes(&ChangeLog::told, &changes);
  struct Unwatch {
    Target &target;
    ~Unwatch() { target.watch_changes(nullptr, nullptr); }
  } unwatch{target};
  std::vector<std::uint32_t> values;
  auto take_sample = [&](Time t) {
    for (auto &[when, vals] : changes.pending)
      for (auto *r : recorders)
        r->sample(when, vals);
    changes.pending.clear();
    probe.read(values);
    changes.current = values;
    for (auto *r : recorders)
      r->sample(t, values);
  };
  // A stopped firmware keeps the board's clock where it stopped; the
  // scenario's clock goes on, so later expectations still see the stop.
  auto advance = [&](Time t) {
    if (target.now() < t) target.run_until(t);
    if (!result.stopped_at && target.state() != vboard::RunState::running)
      result.stopped_at = target.now();
  };
  auto play = [&](const Event &ev, Time t) {
    if (ev.ramp_level) {
      apply_level(target, &probe, std::get<Ramp>(ev.statement->action).pin, *ev.ramp_level);
      return;
    }
    if (const auto *e = std::get_if<Expect>(&ev.statement->action)) {
      auto got = evaluate(*e, target);
      if (!got) {
        ++result.held;
        return;
      }
      ExpectFailure f{ev.statement->where, t, e->text, *got};
      if (options.out) {
        before_output();
        fmt::print(*options.out, "{}\n", f.str(scenario.file));
        options.out->flush();
      }
      result.failures.push_back(std::move(f));
      return;
    }
    apply_action(ev.statement->action, target, &probe);
    end = std::max(end, settled(target.stimuli_end()));
  };

  // The peer on a serial line the scenario uses is there from power-on, and
  // holds the line idle (high) before its first start bit.
  for (const auto &st : scenario.statements) {
    if (const auto *s = std::get_if<SerialSend>(&st.action)) target.connect_serial(s->port);
    if (const auto *s = std::get_if<SerialError>(&st.action)) target.connect_serial(s->port);
  }
  for (auto *r : recorders)
    r->begin(probe.signals());
  // `at end` statements wait for the end, whenever the stimuli make it.
  std::vector<Event> at_end;
  Time next_sample = 0;
  std::optional<Time> last_sampled;
  for (;;) {
    for (;;) {
      Time t = next_sample;
      if (!events.empty()) t = std::min(t, events.next_time());
      if (t > end) break;
      advance(t);
      while (!events.empty() && events.next_time() == t) {
        Event ev = events.pop();
        if (ev.statement->at_end)
          at_end.push_back(ev);
        else
          play(ev, t);
      }
      if (t == end && !at_end.empty()) break; // played below, after the last sample's stimuli
      take_sample(t);
      last_sampled = t;
      if (t == next_sample) next_sample += sample;
      if (options.progress) options.progress->update(t, end);
    }
    advance(end);
    if (!options.hold) break;
    // Held open, the run goes on; bytes that came meanwhile get their time
    // on the line and the firmware its millisecond, as a scenario's do.
    const Time later = std::max(options.hold(end), settled(target.stimuli_end()));
    if (later <= end) break;
    end = later;
  }
  for (const auto &ev : at_end)
    play(ev, end);
  if (last_sampled != end) take_sample(end);
  for (auto *r : recorders)
    r->end(end);
  before_output();
  result.end = end;
  result.final_state = target.state();
  return result;
}

void ProgressBar::update(Time t, Time end) {
  end_ = end;
  if (end_ == 0 || style_ == Progress::none) return;
  auto now = Clock::now();
  auto every = style_ == Progress::bar ? std::chrono::milliseconds(100) : std::chrono::seconds(5);
  if (now - start_ < std::chrono::seconds(1) || now - last_ < every) return;
  if (style_ == Progress::lines && last_ == Clock::time_point{} &&
      now - start_ < std::chrono::seconds(5))
    return;
  last_ = now;
  double f = std::min(1.0, static_cast<double>(t) / static_cast<double>(end_));
  // The time left, at the pace so far.
  double spent = std::chrono::duration<double>(now - start_).count();
  std::string left = f > 0 ? fmt::format("about {:.0f}s left", spent * (1 - f) / f) : "";
  if (style_ == Progress::lines) {
    fmt::print(out_, "vboard: {:.2f}s of {:.2f}s ({:.0f}%), {}\n", vboard::to_seconds(t),
               vboard::to_seconds(end_), f * 100, left);
    out_.flush();
    return;
  }
  constexpr int width = 30;
  int filled = static_cast<int>(f * width);
  fmt::print(out_, "\r[{:#<{}}{:.<{}}] {:3.0f}%  {:.2f}s of {:.2f}s, {}", "", filled, "",
             width - filled, f * 100, vboard::to_seconds(t), vboard::to_seconds(end_), left);
  out_.flush();
  shown_ = true;
}

void ProgressBar::clear() {
  if (!shown_) return;
  fmt::print(out_, "\r\x1b[K");
  out_.flush();
  shown_ = false;
}

} // namespace scenario
