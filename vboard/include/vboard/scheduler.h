// The board's event queue: peripherals schedule what happens at a later time
// (an end of conversion, a reload, a received byte, an input edge).
#pragma once

#include "vboard/time.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vboard {

class Scheduler;

// An event slot owned by a model. A slot is either idle or due at one time;
// scheduling it again moves it. The callback runs once when the time comes.
class Event {
public:
  using Callback = void (*)(void *owner);
  Event(void *owner, Callback cb) : owner_(owner), cb_(cb) {}
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;

  bool pending() const { return pending_; }
  Time when() const { return when_; }

private:
  friend class Scheduler;
  void *owner_;
  Callback cb_;
  Time when_ = 0;
  bool pending_ = false;
  std::uint64_t seq_ = 0; // orders events due at the same time
};

class Scheduler {
public:
  Time now() const { return now_; }
  // Earliest pending event, or kNever.
  Time next() const { return next_; }
  static constexpr Time kNever = ~Time{0};

  void schedule(Event &e, Time at);
  void schedule_in(Event &e, Time delay) { schedule(e, now_ + delay); }
  void cancel(Event &e);

  // Moves time forward to `t`, running every event due at or before it in
  // time order. Events may schedule further events.
  void advance_to(Time t) {
    if (t < next_) {
      if (t > now_) now_ = t;
      return;
    }
    run_due(t);
  }

  // Snapshots: time and the queue. Events are named by their slot, which
  // belongs to a model of the same board, so a state goes back only into
  // the scheduler (and the board) it came from.
  struct State {
    struct Entry {
      Event *event;
      Time when;
      std::uint64_t seq;
    };
    Time now = 0, next = kNever;
    std::uint64_t seq = 0;
    std::vector<Entry> pending; // latest first, as the queue keeps them
  };
  State save() const;
  void restore(const State &s);

private:
  void run_due(Time t);
  void recompute_next();
  Time now_ = 0;
  Time next_ = kNever;
  std::uint64_t seq_ = 0;
  std::vector<Event *> pending_;
};

} // namespace vboard
