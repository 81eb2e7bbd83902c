/*
 * Merges two time-ordered sources into one stream of events: the scenario's statements, taken by
 * index, and a queue with the next step of each running ramp. The statements must be in time
 * order. The caller has to ask empty() before next_time() or pop(), which read the front of the
 * queue when no statement is left.
 */
#include "scenario/timeline.h"

#include "scenario/apply.h"

#include <limits>
#include <map>

namespace scenario {

namespace {

constexpr Time kNever = std::numeric_limits<Time>::max();

std::optional<Pin> analog_pin(const Action &a) {
  if (const auto *s = std::get_if<SetAnalog>(&a)) return s->pin;
  if (const auto *r = std::get_if<Ramp>(&a)) return r->pin;
  return std::nullopt;
}

} // namespace

Timeline::Timeline(const Scenario &scenario)
    : scenario_(scenario), cut_(scenario.statements.size(), kNever) {
  // A ramp stops where a later statement sets the same input: the last word
  // wins. Walked from the end, the next setter of each input is at hand.
  std::map<std::pair<int, int>, Time> next_setter;
  const auto &sts = scenario_.statements;
  for (std::size_t i = sts.size(); i-- > 0;) {
    const auto pin = analog_pin(sts[i].action);
    if (!pin) continue;
    const std::pair<int, int> key{pin->port, pin->num};
    // Looked up before this statement is stored, or a ramp would be cut at its own start. A ramp
    // from 0 to 100 ms with a set of the same pin at 40 ms gets 40 ms as its cut.
    if (std::holds_alternative<Ramp>(sts[i].action))
      if (auto it = next_setter.find(key); it != next_setter.end()) cut_[i] = it->second;
    next_setter[key] = sts[i].time;
  }
}

bool Timeline::empty() const { return next_ >= scenario_.statements.size() && ramps_.empty(); }

bool Timeline::statement_first() const {
  if (next_ >= scenario_.statements.size()) return false;
  if (ramps_.empty()) return true;
  const Time t = scenario_.statements[next_].time;
  // order is the index of a statement already taken and so below next_: at equal times the ramp's
  // step comes before the statement.
  return t != ramps_.top().time ? t < ramps_.top().time : next_ < ramps_.top().order;
}

Time Timeline::next_time() const {
  return statement_first() ? scenario_.statements[next_].time : ramps_.top().time;
}

// Queues the cursor's step, or ends the ramp by dropping the cursor when no step is left or the
// step falls at or after the cut.
void Timeline::advance(Cursor c) {
  const auto &st = scenario_.statements[c.order];
  const auto step = ramp_step(std::get<Ramp>(st.action), c.step);
  if (!step) return;
  c.time = st.time + step->at;
  if (c.time >= c.cut) return;
  ramps_.push(c);
}

Event Timeline::pop() {
  if (statement_first()) {
    const std::size_t i = next_++;
    const Statement &st = scenario_.statements[i];
    Event ev{st.time, &st, std::nullopt, 0};
    if (const auto *ramp = std::get_if<Ramp>(&st.action)) {
      // The statement is the ramp's first step; the rest follow as the run
      // reaches them.
      ev.ramp_level = ramp_step(*ramp, 0)->level;
      advance({0, i, 1, cut_[i]});
    }
    return ev;
  }
  Cursor c = ramps_.top();
  ramps_.pop();
  const Statement &st = scenario_.statements[c.order];
  Event ev{c.time, &st, ramp_step(std::get<Ramp>(st.action), c.step)->level, c.step};
  ++c.step;
  advance(c);
  return ev;
}

// The queue gives access to its front alone, so it is emptied and the cursors of other pins are
// put back. Ramps not yet started are not affected.
void Timeline::cut(Pin pin) {
  std::vector<Cursor> kept;
  for (; !ramps_.empty(); ramps_.pop())
    if (!(std::get<Ramp>(scenario_.statements[ramps_.top().order].action).pin == pin))
      kept.push_back(ramps_.top());
  for (const auto &c : kept)
    ramps_.push(c);
}

} // namespace scenario
