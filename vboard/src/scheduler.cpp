#include "vboard/scheduler.h"

#include <algorithm>

namespace vboard {

// pending_ is kept sorted by (time, scheduling order), latest first, so the
// next event is always at the back: the hot path (advance_to with nothing
// due) is one comparison, and a due event costs one pop from the back. Most
// events are scheduled a little ahead of now, so they land near the back.

void Scheduler::schedule_anywhere(Event &e, Time at) {
  if (at < now_) at = now_;
  if (e.pending_) pending_.erase(std::find(pending_.begin(), pending_.end(), &e));
  e.pending_ = true;
  e.when_ = at;
  e.seq_ = seq_++;
  // Before (nearer the front than) every event due at the same time or
  // earlier: those run first. Sooner than everything queued (a conversion
  // that ends before the next tick), it goes to the back.
  if (pending_.empty() || at < pending_.back()->when_) {
    pending_.push_back(&e);
  } else {
    auto pos = std::partition_point(pending_.begin(), pending_.end(),
                                    [at](const Event *x) { return x->when_ > at; });
    pending_.insert(pos, &e);
  }
  recompute_next();
}

void Scheduler::cancel(Event &e) {
  if (!e.pending_) return;
  e.pending_ = false;
  pending_.erase(std::find(pending_.begin(), pending_.end(), &e));
  recompute_next();
}

void Scheduler::run_due(Time t) {
  while (next_ <= t) {
    Event *first = pending_.back();
    pending_.pop_back();
    first->pending_ = false;
    now_ = first->when_;
    recompute_next();
    first->cb_(first->owner_);
  }
  if (t > now_) now_ = t;
}

Scheduler::State Scheduler::save() const {
  State s{now_, next_, seq_, {}};
  s.pending.reserve(pending_.size());
  for (const Event *e : pending_)
    s.pending.push_back({const_cast<Event *>(e), e->when_, e->seq_});
  return s;
}

void Scheduler::restore(const State &s) {
  for (Event *e : pending_)
    e->pending_ = false;
  pending_.clear();
  for (const State::Entry &x : s.pending) {
    x.event->pending_ = true;
    x.event->when_ = x.when;
    x.event->seq_ = x.seq;
    pending_.push_back(x.event);
  }
  now_ = s.now;
  next_ = s.next;
  seq_ = s.seq;
  // Whatever the core had worked out before no longer holds.
  call_attention();
}

} // namespace vboard
