#include "vboard/scheduler.h"

#include <algorithm>

namespace vboard {

// pending_ is kept sorted by (time, scheduling order), so the next event is
// always at the front: the hot path (advance_to with nothing due) is one
// comparison, and a due event costs one removal from the front.

void Scheduler::schedule(Event &e, Time at) {
  if (at < now_) at = now_;
  if (e.pending_) pending_.erase(std::find(pending_.begin(), pending_.end(), &e));
  e.pending_ = true;
  e.when_ = at;
  e.seq_ = seq_++;
  // After every event due at the same time or earlier.
  auto pos = std::upper_bound(pending_.begin(), pending_.end(), at,
                              [](Time t, const Event *x) { return t < x->when_; });
  pending_.insert(pos, &e);
  next_ = pending_.front()->when_;
}

void Scheduler::cancel(Event &e) {
  if (!e.pending_) return;
  e.pending_ = false;
  pending_.erase(std::find(pending_.begin(), pending_.end(), &e));
  recompute_next();
}

void Scheduler::recompute_next() { next_ = pending_.empty() ? kNever : pending_.front()->when_; }

void Scheduler::run_due(Time t) {
  while (next_ <= t) {
    Event *first = pending_.front();
    pending_.erase(pending_.begin());
    first->pending_ = false;
    now_ = first->when_;
    recompute_next();
    first->cb_(first->owner_);
  }
  if (t > now_) now_ = t;
}

} // namespace vboard
