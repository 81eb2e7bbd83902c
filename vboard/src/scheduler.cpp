#include "vboard/scheduler.h"

#include <algorithm>

namespace vboard {

void Scheduler::schedule(Event &e, Time at) {
  if (at < now_) at = now_;
  if (!e.pending_) pending_.push_back(&e);
  e.pending_ = true;
  e.when_ = at;
  e.seq_ = seq_++;
  if (at < next_)
    next_ = at;
  else if (next_ != at)
    recompute_next();
}

void Scheduler::cancel(Event &e) {
  if (!e.pending_) return;
  e.pending_ = false;
  pending_.erase(std::find(pending_.begin(), pending_.end(), &e));
  recompute_next();
}

void Scheduler::recompute_next() {
  next_ = kNever;
  for (const Event *e : pending_)
    next_ = std::min(next_, e->when_);
}

void Scheduler::advance_to(Time t) {
  while (next_ <= t) {
    // The earliest event; among equal times the one scheduled first.
    Event *first = nullptr;
    for (Event *e : pending_) {
      if (first == nullptr || e->when_ < first->when_ ||
          (e->when_ == first->when_ && e->seq_ < first->seq_))
        first = e;
    }
    now_ = first->when_;
    first->pending_ = false;
    pending_.erase(std::find(pending_.begin(), pending_.end(), first));
    recompute_next();
    first->cb_(first->owner_);
  }
  if (t > now_) now_ = t;
}

} // namespace vboard
