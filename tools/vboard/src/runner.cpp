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
  result.end = scenario.end;
  const Time sample = std::max<Time>(options.sample, 1);
  auto events = timeline(scenario);
  auto before_output = [&] {
    if (options.progress) options.progress->clear();
  };

  std::vector<std::uint32_t> values;
  auto take_sample = [&](Time t) {
    probe.read(values);
    for (auto *r : recorders)
      r->sample(t, values);
  };
  // A stopped firmware keeps the board's clock where it stopped; the
  // scenario's clock goes on, so later expectations still see the stop.
  auto advance = [&](Time t) {
    if (target.now() < t) target.run_until(t);
  };

  for (auto *r : recorders)
    r->begin(probe.signals());
  std::size_t next_event = 0;
  Time next_sample = 0;
  Time last_sampled = 0;
  bool sampled = false;
  for (;;) {
    Time t = next_sample;
    if (next_event < events.size()) t = std::min(t, events[next_event].time);
    if (t > scenario.end) break;
    advance(t);
    for (; next_event < events.size() && events[next_event].time == t; ++next_event) {
      const auto &ev = events[next_event];
      if (ev.ramp_level) {
        apply_level(target, &probe, std::get<Ramp>(ev.statement->action).pin, *ev.ramp_level);
        continue;
      }
      if (const auto *e = std::get_if<Expect>(&ev.statement->action)) {
        auto got = evaluate(*e, target);
        if (!got) {
          ++result.held;
          continue;
        }
        ExpectFailure f{ev.statement->where, t, e->text, *got};
        if (options.out) {
          before_output();
          fmt::print(*options.out, "{}\n", f.str(scenario.file));
        }
        result.failures.push_back(std::move(f));
        continue;
      }
      apply_action(ev.statement->action, target, &probe);
    }
    take_sample(t);
    sampled = true;
    last_sampled = t;
    if (t == next_sample) next_sample += sample;
    if (options.progress) options.progress->update(t);
  }
  if (!sampled || last_sampled != scenario.end) {
    advance(scenario.end);
    take_sample(scenario.end);
  }
  for (auto *r : recorders)
    r->end(scenario.end);
  before_output();
  result.final_state = target.state();
  return result;
}

void ProgressBar::update(Time t) {
  if (end_ == 0) return;
  auto now = Clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100))
    return;
  last_ = now;
  constexpr int width = 30;
  double f = std::min(1.0, static_cast<double>(t) / static_cast<double>(end_));
  int filled = static_cast<int>(f * width);
  fmt::print(out_, "\r[{:#<{}}{:.<{}}] {:3.0f}%  {:.2f}s of {:.2f}s", "", filled, "",
             width - filled, f * 100, vboard::to_seconds(t), vboard::to_seconds(end_));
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
