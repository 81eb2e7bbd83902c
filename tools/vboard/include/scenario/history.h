// The debugging session's history: what lets gdb run the emulated core
// backwards. It stands between the gdb server and the core, as the core the
// server sees, and keeps
//   - checkpoints: board snapshots taken as the board runs, a spacing apart;
//   - a log of the run: every stop at a deadline (with the instruction count
//     it came at) and every change made from outside (scenario stimuli,
//     monitor stimuli, the debugger's writes), at the count it came at.
// Going back to an instruction count restores the nearest checkpoint before
// it and replays the log up to that count. The core keeps no history: it
// only counts retired instructions and runs to a count (vboard/debug.h), and
// a halt for the debugger leaves no trace in its run, so a replay retires
// the same instructions as the run it repeats.
//
// Going forward from the past replays the log too: the same stimuli at the
// same counts, the same stops, so the run is the one already seen until the
// user changes something. A change (a write, a monitor stimulus) starts a
// new future there: the log and checkpoints after it go, except the
// scenario's own stimuli, which come again at their times.
#pragma once

#include "gdbserver/server.h"
#include "vboard/board.h"
#include "vboard/debug.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scenario {

struct HistoryOptions {
  // How far back the history reaches (board time); older checkpoints go.
  vboard::Time span = 10 * vboard::kTimePerSecond;
  // Board time between two checkpoints: a step back replays at most this.
  vboard::Time spacing = vboard::ms(20);
  // Where to tell the user that a replay went another way; null: nowhere.
  std::ostream *log = nullptr;
};

struct HistoryFigures {
  vboard::Time from = 0, to = 0; // board times of the oldest checkpoint and the newest instant
  vboard::Time now = 0;          // where the core is
  bool replaying = false;        // the core is in the recorded past
  std::size_t checkpoints = 0;
  std::size_t log_entries = 0;
  std::size_t bytes = 0; // checkpoints and log, as allocated
};

class History final : public vboard::Debuggable, public gdbserver::Reverse {
public:
  // Where a change comes from: the scenario's own stimuli survive a new
  // future (they come again at their time), the user's do not.
  enum class Origin { scenario, user };

  History(vboard::Debuggable &core, vboard::Board &board, HistoryOptions options);

  // A change from outside the run, applied now and logged, so that a replay
  // applies it at the same instruction. In the past, a user's change starts
  // a new future; the scenario's changes only come at the newest instant.
  void change(const std::function<void()> &apply);
  void set_origin(Origin origin) { origin_ = origin; }

  // `monitor goto`: to the first instant at or after board time `t` within
  // the history. False, and nothing moved, when `t` lies outside it.
  bool go_to_time(vboard::Time t);
  HistoryFigures figures() const;

  // gdbserver::Reverse
  std::optional<vboard::DebugStop> step_back() override;
  std::optional<vboard::DebugStop> continue_back() override;

  // vboard::Debuggable: the core's, with the run recorded or replayed.
  vboard::Time now() const override { return core_.now(); }
  vboard::RunState state() const override { return core_.state(); }
  bool read_register(unsigned n, std::uint32_t &value) const override {
    return core_.read_register(n, value);
  }
  bool write_register(unsigned n, std::uint32_t value) override;
  bool read_bytes(std::uint32_t address, std::span<std::uint8_t> out) const override {
    return core_.read_bytes(address, out);
  }
  bool write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) override;
  bool insert_breakpoint(std::uint32_t address) override;
  bool remove_breakpoint(std::uint32_t address) override;
  bool insert_watchpoint(std::uint32_t address, std::uint32_t length,
                         vboard::WatchKind kind) override;
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length,
                         vboard::WatchKind kind) override;
  vboard::DebugStop resume(vboard::Time deadline, bool step) override;
  std::uint64_t retired() const override { return core_.retired(); }
  vboard::DebugStop run_to_count(std::uint64_t count, vboard::Time deadline) override;
  void reset() override;

private:
  static constexpr std::uint64_t kNoCount = ~std::uint64_t{0};
  static constexpr vboard::Time kNever = ~vboard::Time{0};

  struct Entry {
    enum class Kind { stop, change } kind;
    std::uint64_t count;
    vboard::Time time;
    std::function<void()> apply; // a change
    Origin origin = Origin::scenario;
  };
  struct Checkpoint {
    vboard::Snapshot snapshot;
    std::uint64_t count;
    vboard::Time time;
    std::size_t next; // the first log entry after it (absolute index)
    std::size_t bytes;
  };
  struct Watch {
    std::uint32_t address, length;
    vboard::WatchKind kind;
  };
  struct Hit {
    std::uint64_t count;
    vboard::DebugStop stop;
  };

  bool past() const { return next_ < base_ + log_.size(); }
  Entry &entry(std::size_t i) { return log_[i - base_]; }
  vboard::Time next_stop_time() const;

  // Recording, at the newest instant.
  vboard::DebugStop record(vboard::Time deadline, bool step);
  void log_stop();
  void checkpoint();
  void forget_old();
  // Replaying: one run of the core no further than the next logged stop or
  // change, `count` or `deadline`; what falls due is applied. With
  // `diverge`, a stop at `deadline` that the recorded run did not make
  // starts a new future there.
  vboard::DebugStop replay_once(vboard::Time deadline, bool step, std::uint64_t count,
                                bool diverge);
  void consume_due();
  void new_future();
  // To instruction count `count` (within the history), no point stopping.
  void go_to(std::uint64_t count);
  std::size_t checkpoint_before(std::uint64_t count) const;
  void restore(std::size_t checkpoint);
  void points_in_core(bool on);
  std::vector<Hit> hits_between(std::size_t k, std::uint64_t limit);
  std::uint64_t last_write_before(std::uint64_t from, std::uint64_t end, vboard::DebugStop &stop);

  vboard::Debuggable &core_;
  vboard::Board &board_;
  HistoryOptions options_;
  Origin origin_ = Origin::scenario;

  std::deque<Entry> log_;
  std::size_t base_ = 0; // absolute index of log_.front()
  std::size_t next_ = 0; // absolute index of the next entry to replay; the end: recording
  std::deque<Checkpoint> checkpoints_;
  // The scenario's stimuli of a dropped future, still to come at their time.
  std::deque<Entry> scenario_ahead_;
  vboard::Time newest_ = 0; // board time of the newest instant recorded
  std::uint64_t newest_count_ = 0; // and the instructions retired by then

  std::set<std::uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  bool points_in_core_ = true;
};

} // namespace scenario
