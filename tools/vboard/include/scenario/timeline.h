// A scenario's statements and its ramps' steps, one event at a time in the
// order they play. Ramp steps are made as the run reaches them, so a ramp of
// millions of steps costs no more memory than one of three.
#pragma once

#include "scenario/scenario.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

namespace scenario {

// One thing to do at one time: a statement, or one step of a ramp.
struct Event {
  Time time = 0;
  const Statement *statement = nullptr;
  std::optional<AnalogLevel> ramp_level; // set for ramp steps
  std::uint64_t step = 0;                // a ramp's step: 0 is the statement itself
};

class Timeline {
public:
  // `scenario` must outlive the timeline.
  explicit Timeline(const Scenario &scenario);

  bool empty() const;
  // The time of the next event; only when not empty.
  Time next_time() const;
  Event pop();
  // Ends the ramps under way on `pin` (a person set that input by hand).
  void cut(Pin pin);

private:
  // A ramp under way: its next step, and where a later statement setting the
  // same input cuts it off.
  struct Cursor {
    Time time = 0;
    std::size_t order = 0; // the ramp's place among the statements
    std::uint64_t step = 0;
    Time cut = 0;
  };
  // Earliest first; at equal times, the statement earlier in the list.
  struct Later {
    bool operator()(const Cursor &a, const Cursor &b) const {
      return a.time != b.time ? a.time > b.time : a.order > b.order;
    }
  };
  bool statement_first() const;
  void advance(Cursor c);

  const Scenario &scenario_;
  std::vector<Time> cut_; // per statement: where a ramp there stops (or never)
  std::size_t next_ = 0;
  std::priority_queue<Cursor, std::vector<Cursor>, Later> ramps_;
};

} // namespace scenario
