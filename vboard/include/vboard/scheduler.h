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

  // The horizon of a core that moves time in small steps of its own (the
  // native core): the earliest of the next event and the core's own limit
  // (the end of its run), or 0 while something wants the core to look
  // (an exception was pended, a fault is due). Up to it, stepping time is
  // one add and one compare: nothing is due and nothing needs taking.
  Time horizon() const { return horizon_; }
  Time limit() const { return limit_; }
  void set_limit(Time t) {
    limit_ = t;
    update_horizon();
  }
  void call_attention() {
    attention_ = true;
    horizon_ = 0;
  }
  void clear_attention() {
    attention_ = false;
    update_horizon();
  }
  // Moves time to `t` when nothing is due before or at it (t < horizon()).
  void step_to(Time t) { now_ = t; }

  void schedule(Event &e, Time at) {
    // The common case inline: an idle slot due sooner than everything
    // queued (the next conversion as one ends) goes to the back.
    if (!e.pending_ && at >= now_ && at < next_ && pending_.size() < pending_.capacity())
        [[likely]] {
      e.pending_ = true;
      e.when_ = at;
      e.seq_ = seq_++;
      pending_.push_back(&e);
      next_ = at;
      update_horizon();
      return;
    }
    schedule_anywhere(e, at);
  }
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
  void schedule_anywhere(Event &e, Time at);
  void recompute_next() {
    next_ = pending_.empty() ? kNever : pending_.back()->when_;
    update_horizon();
  }
  void update_horizon() { horizon_ = attention_ ? 0 : next_ < limit_ ? next_ : limit_; }
  Time now_ = 0;
  Time horizon_ = kNever;
  Time next_ = kNever;
  Time limit_ = kNever;
  bool attention_ = false;
  std::uint64_t seq_ = 0;
  std::vector<Event *> pending_;
};

} // namespace vboard
