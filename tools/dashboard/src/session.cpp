#include "dashboard/session.h"

#include "dashboard/snapshot.h"
#include "scenario/apply.h"
#include "scenario/parser.h"
#include "scenario/runner.h"
#include "scenario/timeline.h"
#include "scenario/writer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

namespace dashboard {

namespace {

using Clock = std::chrono::steady_clock;
using scenario::Action;
using scenario::Statement;
using vboard::Time;

// The board is run in slices this long in wall time; commands wait at most
// this long before they reach it.
constexpr auto kSlice = std::chrono::milliseconds(10);
// How far the board may fall behind the wall clock before it gives up the
// lost time instead of racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(100);
// State messages kept for a page that connects late.
constexpr std::size_t kHistory = 600;
constexpr std::size_t kNotes = 200;

// Times the board stops at are whole microseconds, so the recording reads
// as a person would write it.
Time whole_us(Time t) { return t - t % vboard::kTimePerUs; }

} // namespace

// What only the board thread touches.
struct Session::Board {
  std::unique_ptr<scenario::Target> target;
  SnapshotReader reader;
  Time clock = 0; // the session's time; the board's own stops where the firmware stops
  // The opening scenario's statements and ramp steps still to come, made
  // as the session reaches them.
  std::optional<scenario::Timeline> pending;
  bool paused = false;
  std::optional<Time> step_until;
  double speed = 1.0;
  Clock::time_point anchor_wall;
  Time anchor_sim = 0;
  // Real-time factor as measured between two state messages.
  Clock::time_point last_publish_wall;
  Time last_publish_sim = 0;
  double rtf = 0.0;
  bool publish_now = true;

  void rebase() {
    anchor_wall = Clock::now();
    anchor_sim = clock;
  }
  void run_to(Time t) {
    if (target->now() < t) target->run_until(t);
    clock = std::max(clock, t);
  }
};

Session::Session(SessionOptions options, Publish publish)
    : options_(std::move(options)), publish_(std::move(publish)) {
  std::promise<void> built;
  auto ready = built.get_future();
  thread_ = std::thread([this, &built] { loop(built); });
  try {
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

Session::~Session() { stop(); }

void Session::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Session::post(Command command) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() >= kQueueLimit) return false;
    queue_.push_back(std::move(command));
  }
  wake_.notify_all();
  return true;
}

std::string Session::recording(bool with_pins) const {
  std::lock_guard lock(shared_mutex_);
  scenario::Scenario sc;
  sc.crystal = crystal_;
  sc.end = recorded_until_;
  for (const auto &r : recorded_)
    if (with_pins || !r.pinned) sc.statements.push_back(r.statement);
  std::string header = fmt::format(
      "Recorded on the dashboard: {} of simulated time{}.\nReplay: vboard run <this file>",
      scenario::format_time(recorded_until_),
      with_pins ? ", the outputs pinned as expectations where asked" : "");
  return scenario::format_scenario(sc, header);
}

std::vector<std::string> Session::history() const {
  std::lock_guard lock(shared_mutex_);
  std::vector<std::string> out(notes_.begin(), notes_.end());
  out.insert(out.end(), history_.begin(), history_.end());
  return out;
}

namespace {

std::string error_message(const std::string &text) {
  return nlohmann::json{{"type", "error"}, {"message", text}}.dump();
}

} // namespace

void Session::loop(std::promise<void> &built) {
  Board b;
  vboard::BoardOptions board_options;
  board_options.core = options_.core;

  // Statements applied and notes for the log, kept for a page that connects
  // later.
  auto note = [&](std::string msg) {
    {
      std::lock_guard lock(shared_mutex_);
      notes_.push_back(msg);
      if (notes_.size() > kNotes) notes_.pop_front();
    }
    publish_(msg);
  };
  auto record = [&](Time t, const Action &action, bool pinned) {
    Statement st{t, false, {}, action};
    std::string line = scenario::format_statement(st);
    {
      std::lock_guard lock(shared_mutex_);
      recorded_.push_back({std::move(st), pinned});
    }
    note(nlohmann::json{{"type", "applied"}, {"statement", line}}.dump());
  };
  auto log = [&](const std::string &text) {
    note(nlohmann::json{{"type", "log"}, {"time", vboard::to_seconds(b.clock)}, {"message", text}}
             .dump());
  };

  auto start_board = [&](vboard::Crystal crystal, bool with_opening) {
    board_options.crystal = crystal;
    b.target.reset();
    b.target = options_.make_target(board_options);
    if (!b.target) throw std::runtime_error("this core is not available in this build");
    if (options_.serial)
      b.target = std::make_unique<scenario::BridgedTarget>(std::move(b.target), *options_.serial);
    b.reader = SnapshotReader(*b.target);
    // The frame composer's sender is on USART2's line from power-on.
    b.target->connect_serial(vboard::SerialPort::usart2);
    b.clock = 0;
    b.pending.reset();
    if (with_opening && options_.opening) {
      if (auto problem = scenario::check(*options_.opening, *b.target))
        throw std::runtime_error(problem->str(options_.opening->file));
      b.pending.emplace(*options_.opening);
    }
    b.step_until.reset();
    b.rebase();
    b.last_publish_wall = b.anchor_wall;
    b.last_publish_sim = 0;
    b.publish_now = true;
    std::lock_guard lock(shared_mutex_);
    crystal_ = crystal;
    recorded_.clear();
    recorded_until_ = 0;
    history_.clear();
    notes_.clear();
  };

  // A stimulus or an expectation in the grammar, applied now and recorded.
  auto act = [&](const Action &action, bool pinned) {
    if (const auto *set = std::get_if<scenario::SetAnalog>(&action)) {
      // A later setting of an input ends any ramp of the opening on it.
      if (b.pending) b.pending->cut(set->pin);
    }
    b.reader.applied(action);
    scenario::apply_action(action, *b.target);
    record(b.clock, action, pinned);
    b.publish_now = true;
  };
  auto act_text = [&](const std::string &text, bool pinned) {
    auto parsed = scenario::parse_action_line(text);
    if (!parsed) {
      publish_(error_message(fmt::format("'{}': {}", text, parsed.error.message)));
      return;
    }
    // What a scenario file is checked for before it runs (a variable the
    // firmware has, an index within its array, a value it can hold), before
    // it reaches the board: a write the firmware cannot take is refused.
    if (auto problem = scenario::check_action(*parsed.action, *b.target)) {
      publish_(error_message(fmt::format("'{}': {}", text, problem->message)));
      return;
    }
    act(*parsed.action, pinned);
  };

  auto handle = [&](const Command &cmd) {
    if (const auto *s = std::get_if<Stimulus>(&cmd)) {
      act_text(s->statement, false);
    } else if (std::holds_alternative<Pause>(cmd)) {
      b.paused = true;
      b.step_until.reset();
    } else if (std::holds_alternative<Resume>(cmd)) {
      b.paused = false;
      b.step_until.reset();
      b.rebase();
    } else if (const auto *st = std::get_if<Step>(&cmd)) {
      b.paused = true;
      b.step_until = whole_us(b.clock + st->duration);
    } else if (const auto *sp = std::get_if<Speed>(&cmd)) {
      b.speed = sp->factor;
      b.rebase();
    } else if (const auto *r = std::get_if<Reset>(&cmd)) {
      start_board(r->crystal, false);
      publish_(nlohmann::json{{"type", "reset"}}.dump());
    } else if (std::holds_alternative<PinOutputs>(cmd)) {
      for (const auto &line : b.reader.pin_lines())
        act_text(line, true);
      log(fmt::format("outputs pinned at {}", scenario::format_time(b.clock)));
    }
    b.publish_now = true;
  };

  // The opening's statements due by `t`, each at its own time.
  auto play_opening_until = [&](Time t) {
    while (b.pending && !b.pending->empty() && b.pending->next_time() <= t) {
      const scenario::Event ev = b.pending->pop();
      b.run_to(ev.time);
      const Action &action = ev.statement->action;
      if (const auto *e = std::get_if<scenario::Expect>(&action)) {
        auto got = scenario::evaluate(*e, *b.target);
        if (got)
          log(fmt::format("{}:{}: expected {}, got {}", options_.opening->file,
                          ev.statement->where.line, e->text, *got));
        record(ev.time, action, false);
        continue;
      }
      if (ev.step != 0) { // a ramp's later step: the ramp statement is what was recorded
        const Action step =
            scenario::SetAnalog{std::get<scenario::Ramp>(action).pin, *ev.ramp_level};
        b.reader.applied(step);
        scenario::apply_action(step, *b.target);
        continue;
      }
      b.reader.applied(action);
      scenario::apply_action(action, *b.target);
      record(ev.time, action, false);
    }
  };

  auto advance = [&] {
    Time goal = 0;
    auto now = Clock::now();
    if (b.step_until) {
      goal = *b.step_until;
    } else if (b.paused) {
      return;
    } else {
      auto sim_of = [&](std::chrono::duration<double> wall) {
        return static_cast<Time>(wall.count() * b.speed * static_cast<double>(vboard::kTimeHz));
      };
      Time due = b.anchor_sim + sim_of(now - b.anchor_wall);
      // Behind the wall clock by more than the allowance (a slow core, a
      // high speed): the lost time is let go rather than raced after.
      if (due > b.clock + sim_of(kMaxLag)) {
        b.rebase();
        due = b.clock + sim_of(kSlice);
      }
      // At most a few slices at once, so commands never wait long.
      goal = whole_us(std::min(due, b.clock + sim_of(4 * kSlice)));
    }
    if (goal <= b.clock) return;
    play_opening_until(goal);
    b.run_to(goal);
    if (b.step_until && b.clock >= *b.step_until) {
      b.step_until.reset();
      b.publish_now = true;
    }
  };

  auto publish_state = [&] {
    auto now = Clock::now();
    double wall = std::chrono::duration<double>(now - b.last_publish_wall).count();
    if (wall > 0.0) {
      double measured = vboard::to_seconds(b.clock - b.last_publish_sim) / wall;
      // Smoothed over about a third of a second.
      b.rtf = b.rtf == 0.0 ? measured : b.rtf + (measured - b.rtf) * std::min(1.0, wall / 0.3);
    }
    b.last_publish_wall = now;
    b.last_publish_sim = b.clock;
    Status status{b.clock, b.rtf, b.speed, b.paused && !b.step_until, 0};
    {
      std::lock_guard lock(shared_mutex_);
      status.recorded = recorded_.size();
    }
    std::string msg = b.reader.message(status);
    {
      std::lock_guard lock(shared_mutex_);
      recorded_until_ = b.clock;
      history_.push_back(msg);
      if (history_.size() > kHistory) history_.pop_front();
    }
    publish_(msg);
    b.publish_now = false;
  };

  // Bytes from a host tool are stimuli like the page's own: shown in the
  // log and recorded at the time they entered the line.
  if (auto *bridge = options_.serial) {
    bridge->on_input = [&](Time at, vboard::SerialPort port, std::span<const std::uint8_t> bytes) {
      const Action action = scenario::SerialSend{port, {bytes.begin(), bytes.end()}, 0};
      b.reader.applied(action);
      record(whole_us(at), action, false);
      b.publish_now = true;
    };
    bridge->on_note = [&](const std::string &text) { log(text); };
  }
  struct Unhook {
    scenario::SerialBridge *bridge;
    ~Unhook() {
      if (bridge == nullptr) return;
      bridge->on_input = nullptr;
      bridge->on_note = nullptr;
    }
  } unhook{options_.serial};

  try {
    b.speed = options_.speed;
    vboard::Crystal crystal =
        options_.opening ? options_.opening->crystal : vboard::Crystal::present;
    start_board(crystal, true);
    play_opening_until(0);
  } catch (...) {
    built.set_exception(std::current_exception());
    return;
  }
  built.set_value();

  const auto period =
      std::chrono::microseconds(1'000'000 / std::max(1, options_.updates_per_second));
  auto next_publish = Clock::now();
  for (;;) {
    std::deque<Command> commands;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait_for(lock, kSlice, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      commands.swap(queue_);
    }
    try {
      for (const auto &cmd : commands)
        handle(cmd);
      advance();
    } catch (const std::exception &e) {
      publish_(error_message(fmt::format("the board broke down: {}", e.what())));
      b.paused = true;
    }
    auto now = Clock::now();
    if (b.publish_now || now >= next_publish) {
      publish_state();
      next_publish = now + period;
    }
  }
}

} // namespace dashboard
