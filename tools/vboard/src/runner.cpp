#include "scenario/runner.h"

#include "scenario/apply.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <ostream>

namespace scenario {

namespace {

// One thing to do at one time: a statement, or one step of a ramp.
struct Event {
  Time time;
  const Statement *statement;
  std::optional<AnalogLevel> ramp_level; // set for ramp steps
};

Pin analog_pin(const Action &a) {
  if (auto *s = std::get_if<SetAnalog>(&a)) return s->pin;
  return std::get<Ramp>(a).pin;
}
bool sets_analog(const Action &a) {
  return std::holds_alternative<SetAnalog>(a) || std::holds_alternative<Ramp>(a);
}

// Statements in order, ramps laid out as steps. A ramp stops where a later
// statement sets the same input: the last word wins.
std::vector<Event> timeline(const Scenario &sc) {
  std::vector<Event> events;
  const auto &sts = sc.statements;
  for (std::size_t i = 0; i < sts.size(); ++i) {
    const auto *ramp = std::get_if<Ramp>(&sts[i].action);
    if (!ramp) {
      events.push_back({sts[i].time, &sts[i], std::nullopt});
      continue;
    }
    Time cut = std::numeric_limits<Time>::max();
    for (std::size_t j = i + 1; j < sts.size(); ++j)
      if (sets_analog(sts[j].action) && analog_pin(sts[j].action) == ramp->pin) {
        cut = sts[j].time;
        break;
      }
    for (const auto &step : ramp_steps(*ramp)) {
      Time t = sts[i].time + step.at;
      if (t >= cut && step.at != 0) break;
      events.push_back({t, &sts[i], step.level});
    }
  }
  // Ramp steps join the statements that follow them; equal times keep the
  // order of the file.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event &a, const Event &b) { return a.time < b.time; });
  return events;
}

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
  return fmt::format("{}:{}: at {}: expected {}, got {}", file, where.line, format_time(time),
                     expected, got);
}

std::optional<ParseError> check(const Scenario &scenario, const Target &target) {
  for (const auto &st : scenario.statements) {
    const VarRef *v = nullptr;
    if (auto *e = std::get_if<Expect>(&st.action); e && e->subject == Expect::Subject::var)
      v = &e->var;
    else if (auto *w = std::get_if<WriteVar>(&st.action))
      v = &w->var;
    if (!v) continue;
    if (!target.has_var(v->name))
      return ParseError{v->where,
                        fmt::format("expected a firmware variable, got '{}', which the firmware "
                                    "does not have",
                                    v->name)};
    // An array's element is named by its index: `Paket == 0` would quietly
    // check Paket[0] alone.
    if (!v->indexed) {
      bool array = true;
      try {
        (void)target.read_var(v->name, 1);
      } catch (const std::exception &) {
        array = false;
      }
      if (array)
        return ParseError{v->where, fmt::format("expected an element such as {}[0], got '{}', "
                                                "which is an array",
                                                v->name, v->name)};
    }
    // A read before the run has no side effect and finds an index past the
    // end of the array now rather than half-way through the run.
    try {
      (void)target.read_var(v->name, v->index);
    } catch (const std::exception &) {
      return ParseError{v->where,
                        fmt::format("expected an index within {}, got [{}]", v->name, v->index)};
    }
  }
  return std::nullopt;
}

RunResult run(const Scenario &scenario, Target &target, Probe &probe,
              std::span<Recorder *const> recorders, const RunOptions &options) {
  RunResult result;
  const Time sample = std::max<Time>(options.sample, 1);
  auto events = timeline(scenario);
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
  std::vector<const Event *> at_end;
  std::size_t next_event = 0;
  Time next_sample = 0;
  std::optional<Time> last_sampled;
  for (;;) {
    for (;;) {
      Time t = next_sample;
      if (next_event < events.size()) t = std::min(t, events[next_event].time);
      if (t > end) break;
      advance(t);
      for (; next_event < events.size() && events[next_event].time == t; ++next_event) {
        if (events[next_event].statement->at_end)
          at_end.push_back(&events[next_event]);
        else
          play(events[next_event], t);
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
  for (const auto *ev : at_end)
    play(*ev, end);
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
