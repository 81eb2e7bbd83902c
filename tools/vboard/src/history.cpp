// The debugging session's history (history.h): checkpoints, the log of the
// run, and going back and forth in it.
#include "scenario/history.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <malloc.h>

#include <algorithm>

namespace scenario {

using vboard::DebugStop;
using vboard::StopCause;
using vboard::Time;

namespace {

// Heap bytes in use: what a checkpoint costs is the difference it makes.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Steps tried before a watched access, back from the block end where the
// watchpoint stopped the core: longer than any straight run of code.
constexpr std::uint64_t kWriteWindow = 512;

// An IT instruction and the (up to four) instructions it makes conditional.
constexpr std::uint64_t kItBlock = 5;

} // namespace

History::History(vboard::Debuggable &core, vboard::Board &board, HistoryOptions options)
    : core_(core), board_(board), options_(options) {
  newest_ = core_.now();
  checkpoint();
}

// ---------------------------------------------------------------- recording

DebugStop History::record(Time deadline, bool step) {
  // The scenario's stimuli of a dropped future come at their time.
  Time d = deadline;
  if (!scenario_ahead_.empty()) d = std::min(d, scenario_ahead_.front().time);
  const DebugStop stop = core_.resume(d, step);
  newest_ = std::max(newest_, core_.now());
  newest_count_ = std::max(newest_count_, core_.retired());
  const bool at_deadline =
      core_.now() >= d && (stop.cause == StopCause::deadline || stop.cause == StopCause::step);
  if (!at_deadline) return stop;
  log_stop();
  while (!scenario_ahead_.empty() && scenario_ahead_.front().time <= core_.now()) {
    Entry e = std::move(scenario_ahead_.front());
    scenario_ahead_.pop_front();
    e.count = core_.retired();
    e.time = core_.now();
    log_.push_back(e);
    next_ = base_ + log_.size();
    e.apply();
  }
  if (core_.now() >= checkpoints_.back().time + options_.spacing) checkpoint();
  return stop;
}

void History::log_stop() {
  log_.push_back({Entry::Kind::stop, core_.retired(), core_.now(), {}, Origin::scenario});
  next_ = base_ + log_.size();
}

void History::checkpoint() {
  const std::size_t before = heap_in_use();
  vboard::Snapshot snapshot = board_.snapshot();
  const std::size_t after = heap_in_use();
  checkpoints_.push_back({std::move(snapshot), core_.retired(), core_.now(), base_ + log_.size(),
                          after > before ? after - before : 0});
  forget_old();
}

// Checkpoints older than the span go, and the log before the oldest one.
void History::forget_old() {
  while (checkpoints_.size() > 1 && checkpoints_[1].time + options_.span <= newest_)
    checkpoints_.pop_front();
  while (!log_.empty() && base_ < checkpoints_.front().next && base_ < next_) {
    log_.pop_front();
    ++base_;
  }
}

void History::change(const std::function<void()> &apply) {
  if (past()) {
    if (origin_ == Origin::user) {
      new_future();
    } else {
      // The scenario plays at the newest instant: the past is replayed there.
      points_in_core(false);
      while (past())
        replay_once(newest_ + 1, false, kNoCount, false);
      points_in_core(true);
    }
  }
  log_.push_back({Entry::Kind::change, core_.retired(), core_.now(), apply, origin_});
  next_ = base_ + log_.size();
  newest_ = std::max(newest_, core_.now());
  newest_count_ = std::max(newest_count_, core_.retired());
  apply();
}

// From here the run is a new one: what the log held after here goes, but
// the scenario's stimuli, which come again at their time.
void History::new_future() {
  std::deque<Entry> ahead;
  for (std::size_t i = next_; i < base_ + log_.size(); ++i)
    if (entry(i).kind == Entry::Kind::change && entry(i).origin == Origin::scenario)
      ahead.push_back(entry(i));
  for (Entry &e : scenario_ahead_)
    ahead.push_back(std::move(e));
  std::stable_sort(ahead.begin(), ahead.end(),
                   [](const Entry &a, const Entry &b) { return a.time < b.time; });
  scenario_ahead_ = std::move(ahead);
  log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(next_ - base_), log_.end());
  while (checkpoints_.size() > 1 && checkpoints_.back().next > next_)
    checkpoints_.pop_back();
  newest_ = core_.now();
  newest_count_ = core_.retired();
}

// ---------------------------------------------------------------- replaying

Time History::next_stop_time() const {
  for (std::size_t i = next_; i < base_ + log_.size(); ++i)
    if (log_[i - base_].kind == Entry::Kind::stop) return log_[i - base_].time;
  return kNever;
}

DebugStop History::replay_once(Time deadline, bool step, std::uint64_t count, bool diverge) {
  const Entry &e = entry(next_);
  const Time logged = next_stop_time();
  const Time d = std::min({deadline, logged, newest_ + 1});
  const std::uint64_t k = e.kind == Entry::Kind::change ? std::min(count, e.count) : count;
  // Up to a logged stop the count does not pass, the replay runs as the
  // recorded run did, to the same deadline: a core that skips the waiting
  // in polling loops retires the same instructions only along the same
  // stops (its look for a fixed point follows them).
  const bool as_recorded = e.kind == Entry::Kind::stop && e.count <= k && d == logged;
  DebugStop stop;
  if (step)
    stop = core_.resume(d, true);
  else if (k != kNoCount && !as_recorded)
    stop = core_.run_to_count(k, d);
  else
    stop = core_.resume(d, false);
  const bool at_deadline =
      core_.now() >= d && (stop.cause == StopCause::deadline || stop.cause == StopCause::step);
  if (at_deadline && d < logged && diverge) {
    // A stop the recorded run did not make: the run goes on as a new one.
    new_future();
    return stop;
  }
  consume_due();
  return stop;
}

// What the log holds up to where the core is now: changes are applied,
// stops checked.
void History::consume_due() {
  while (past()) {
    Entry &e = entry(next_);
    if (e.kind == Entry::Kind::change) {
      if (core_.retired() < e.count) return;
      ++next_;
      e.apply();
      continue;
    }
    if (core_.now() < e.time) return;
    if (core_.retired() != e.count) {
      if (options_.log)
        fmt::print(*options_.log,
                   "vboard: history: the replay went another way at {:.6f}s ({} instructions "
                   "retired, {} recorded); the run goes on from here\n",
                   vboard::to_seconds(core_.now()), core_.retired(), e.count);
      new_future();
      return;
    }
    ++next_;
  }
}

std::size_t History::checkpoint_before(std::uint64_t count) const {
  std::size_t k = 0;
  for (std::size_t i = 1; i < checkpoints_.size(); ++i)
    if (checkpoints_[i].count <= count) k = i;
  return k;
}

void History::restore(std::size_t checkpoint) {
  board_.restore(checkpoints_[checkpoint].snapshot);
  next_ = checkpoints_[checkpoint].next;
}

void History::points_in_core(bool on) {
  if (on == points_in_core_) return;
  points_in_core_ = on;
  for (const std::uint32_t a : breakpoints_)
    on ? core_.insert_breakpoint(a) : core_.remove_breakpoint(a);
  for (const Watch &w : watches_)
    on ? core_.insert_watchpoint(w.address, w.length, w.kind)
       : core_.remove_watchpoint(w.address, w.length, w.kind);
}

void History::go_to(std::uint64_t count) {
  points_in_core(false);
  restore(checkpoint_before(count));
  while (past() && core_.retired() < count)
    replay_once(kNever, false, count, false);
  // Past the log's end the run made no stop: on to the count as it ran.
  if (core_.retired() < count) core_.run_to_count(count, newest_ + 1);
  consume_due();
  points_in_core(true);
}

bool History::go_to_time(Time t) {
  if (t < checkpoints_.front().time || t > newest_) return false;
  // Where the run was at `t`, found by a run that stops there; then the
  // instruction count it had, reached the way every position is.
  std::size_t k = 0;
  for (std::size_t i = 1; i < checkpoints_.size(); ++i)
    if (checkpoints_[i].time <= t) k = i;
  points_in_core(false);
  restore(k);
  while (core_.now() < t) {
    if (past())
      replay_once(t, false, kNoCount, false);
    else
      core_.resume(t, false);
  }
  const std::uint64_t count = core_.retired();
  go_to(count);
  return true;
}

// ---------------------------------------------------------------- backwards

std::optional<DebugStop> History::step_back() {
  const std::uint64_t c = core_.retired();
  const std::uint64_t start = checkpoints_.front().count;
  if (c <= start) {
    go_to(start);
    return std::nullopt;
  }
  // The instructions an IT block skips retire with the one before them:
  // their counts have no instant of their own, the one before does.
  for (std::uint64_t back = 1; back <= kItBlock && c - back >= start; ++back) {
    go_to(c - back);
    if (core_.retired() < c) return DebugStop{StopCause::step};
  }
  go_to(start);
  return std::nullopt;
}

// The breakpoint and watchpoint hits between checkpoint `k` and count
// `limit` (not included), replaying with the points in the core.
std::vector<History::Hit> History::hits_between(std::size_t k, std::uint64_t limit) {
  points_in_core(false);
  restore(k);
  points_in_core(true);
  std::vector<Hit> hits;
  while (core_.retired() < limit) {
    const std::uint64_t before = core_.retired();
    const Time t = core_.now();
    const DebugStop s =
        past() ? replay_once(kNever, false, limit, false) : core_.run_to_count(limit, newest_ + 1);
    if (s.cause == StopCause::breakpoint || s.cause == StopCause::watchpoint) {
      if (core_.retired() < limit) hits.push_back({core_.retired(), s});
      continue;
    }
    if (!past() && core_.retired() == before && core_.now() == t) break; // nothing moves
  }
  return hits;
}

// The last step between counts `from` and `end` that made a watched access:
// the count before it, or kNoCount.
std::uint64_t History::last_write_before(std::uint64_t from, std::uint64_t end, DebugStop &stop) {
  go_to(from);
  std::uint64_t found = kNoCount;
  for (std::uint64_t n = 0; core_.retired() < end && n < 4 * kWriteWindow; ++n) {
    const std::uint64_t before = core_.retired();
    const DebugStop s =
        past() ? replay_once(kNever, true, kNoCount, false) : core_.resume(newest_ + 1, true);
    if (s.cause == StopCause::watchpoint && core_.retired() <= end) {
      found = before;
      stop = s;
    }
  }
  return found;
}

std::optional<DebugStop> History::continue_back() {
  const std::uint64_t c = core_.retired();
  std::size_t k = checkpoint_before(c);
  for (bool first = true;; first = false) {
    // A hit at the next checkpoint's own count is this segment's too.
    const std::uint64_t limit = first ? c : checkpoints_[k + 1].count + 1;
    const std::uint64_t from = checkpoints_[k].count;
    if (from < limit) {
      const std::vector<Hit> hits = hits_between(k, std::min(limit, c));
      if (!hits.empty()) {
        const Hit &last = hits.back();
        DebugStop stop = last.stop;
        if (stop.cause == StopCause::watchpoint) {
          // The core noticed the access at the end of its block: the
          // instruction that made it is found by stepping that block.
          const std::uint64_t w0 =
              last.count > from + kWriteWindow ? last.count - kWriteWindow : from;
          // The core stops just after that instruction, as the chip's
          // watchpoints do; gdb then steps back over it onto the access.
          const std::uint64_t at = last_write_before(w0, last.count, stop);
          go_to(at != kNoCount ? at + 1 : last.count);
        } else {
          go_to(last.count);
        }
        return stop;
      }
    }
    if (k == 0) break;
    --k;
  }
  go_to(checkpoints_.front().count);
  return std::nullopt;
}

// ---------------------------------------------------------------- the core's interface

bool History::write_register(unsigned n, std::uint32_t value) {
  std::uint32_t old = 0;
  if (!core_.read_register(n, old)) return false;
  const Origin was = origin_;
  origin_ = Origin::user;
  change([this, n, value] { core_.write_register(n, value); });
  origin_ = was;
  return true;
}

bool History::write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> bytes(in.begin(), in.end());
  std::vector<std::uint8_t> probe(bytes.size());
  if (!core_.read_bytes(address, probe)) return false;
  const Origin was = origin_;
  origin_ = Origin::user;
  change([this, address, bytes] { core_.write_bytes(address, bytes); });
  origin_ = was;
  return true;
}

bool History::insert_breakpoint(std::uint32_t address) {
  if (!core_.insert_breakpoint(address)) return false;
  breakpoints_.insert(address);
  return true;
}

bool History::remove_breakpoint(std::uint32_t address) {
  breakpoints_.erase(address);
  return core_.remove_breakpoint(address);
}

bool History::insert_watchpoint(std::uint32_t address, std::uint32_t length,
                                vboard::WatchKind kind) {
  if (!core_.insert_watchpoint(address, length, kind)) return false;
  watches_.push_back({address, length, kind});
  return true;
}

bool History::remove_watchpoint(std::uint32_t address, std::uint32_t length,
                                vboard::WatchKind kind) {
  std::erase_if(watches_, [&](const Watch &w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  return core_.remove_watchpoint(address, length, kind);
}

DebugStop History::resume(Time deadline, bool step) {
  for (;;) {
    if (!past()) return record(deadline, step);
    const bool counting = !step && entry(next_).kind == Entry::Kind::change;
    const DebugStop stop = replay_once(deadline, step, kNoCount, true);
    if (counting && stop.cause == StopCause::step) continue; // a logged change, applied
    if (stop.cause != StopCause::deadline || core_.now() >= deadline) return stop;
  }
}

DebugStop History::run_to_count(std::uint64_t count, Time deadline) {
  for (;;) {
    if (!past()) return core_.run_to_count(count, deadline);
    const DebugStop stop = replay_once(deadline, false, count, true);
    if (core_.retired() >= count || core_.now() >= deadline) return stop;
    if (stop.cause == StopCause::breakpoint || stop.cause == StopCause::watchpoint) return stop;
  }
}

void History::reset() {
  const Origin was = origin_;
  origin_ = Origin::user;
  change([this] { core_.reset(); });
  origin_ = was;
}

HistoryFigures History::figures() const {
  HistoryFigures f;
  f.from = checkpoints_.front().time;
  f.to = newest_;
  f.now = core_.now();
  f.replaying = past() || core_.retired() < newest_count_;
  f.checkpoints = checkpoints_.size();
  f.log_entries = log_.size();
  for (const Checkpoint &c : checkpoints_)
    f.bytes += c.bytes;
  f.bytes += log_.size() * sizeof(Entry);
  return f;
}

} // namespace scenario
