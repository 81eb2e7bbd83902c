// A live session on the virtual board: one thread owns the board and runs it
// paced to the wall clock; other threads hand it commands through a bounded
// queue and hear its state as small JSON messages.
//
// Every stimulus is applied at the board's current time and recorded there,
// so the recording, written as a scenario, replays to the same outputs.
// A reset starts a fresh board and a fresh recording.
#pragma once

#include "dashboard/commands.h"
#include "scenario/app.h"
#include "scenario/scenario.h"
#include "scenario/serial_bridge.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dashboard {

struct SessionOptions {
  vboard::CoreKind core = vboard::CoreKind::native;
  // Simulated seconds per wall-clock second.
  double speed = 1.0;
  // Plays as the opening of the session (its stimuli and expectations at
  // their times), and is recorded as part of it.
  std::optional<scenario::Scenario> opening;
  scenario::TargetFactory make_target;
  // Messages a second at most while running; the chart wants at least 10.
  int updates_per_second = 30;
  // Host tools on the serial ports, if any: their bytes are applied and
  // recorded as `serial` statements at the board time they enter the line.
  // Used on the board thread only; it must outlive the session.
  scenario::SerialBridge *serial = nullptr;
};

class Session {
public:
  // Called on the board thread with each message for the pages.
  using Publish = std::function<void(const std::string &message)>;

  // Builds the board (on its own thread) and starts it; throws what the
  // board throws when it cannot be built.
  Session(SessionOptions options, Publish publish);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Any thread. False when the board is this many commands behind: the
  // command is dropped.
  static constexpr std::size_t kQueueLimit = 256;
  bool post(Command command);

  // The session so far as a .scn file, with or without the outputs pinned
  // as expectations. Any thread.
  std::string recording(bool with_pins) const;
  // For a page that connects while the session runs: the latest notes for
  // the log (statements applied, expectations that failed), then the latest
  // state messages (about the last 20 s of wall time), oldest first. Any
  // thread.
  std::vector<std::string> history() const;

  // Stops the board thread; the board goes with it.
  void stop();

private:
  struct Board;
  void loop(std::promise<void> &built);

  SessionOptions options_;
  Publish publish_;

  mutable std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<Command> queue_;
  bool stopping_ = false;

  // What the board thread shares: the recording and the recent messages.
  struct Recorded {
    scenario::Statement statement;
    bool pinned = false;
  };
  mutable std::mutex shared_mutex_;
  vboard::Crystal crystal_ = vboard::Crystal::present;
  std::vector<Recorded> recorded_;
  vboard::Time recorded_until_ = 0;
  std::deque<std::string> history_;
  std::deque<std::string> notes_;

  std::thread thread_;
};

} // namespace dashboard
