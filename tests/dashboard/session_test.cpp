// A live session on a real board: what is done to it is recorded at the
// times it happened, and the recording, played by the scenario runner on a
// fresh board, gives the same outputs (the pinned expectations all hold).
#include "dashboard/session.h"
#include "scenario/board_target.h"
#include "scenario/parser.h"
#include "scenario/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dashboard {
namespace {

using namespace std::chrono_literals;

// Hears the session's messages; waits for simulated time to pass.
class Listener {
public:
  Session::Publish publish() {
    return [this](const std::string &text) {
      auto msg = nlohmann::json::parse(text);
      std::lock_guard lock(mutex_);
      if (msg["type"] == "state") last_time_ = msg["t"].get<double>(), last_state_ = msg;
      if (msg["type"] == "error") errors_.push_back(msg["message"].get<std::string>());
      if (msg["type"] == "log") logs_.push_back(msg["message"].get<std::string>());
      if (msg["type"] == "applied") applied_.push_back(msg["statement"].get<std::string>());
      changed_.notify_all();
    };
  }
  // Until the session's time passes `seconds` (false after a minute of wall time).
  bool wait_past(double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return last_time_ > seconds; });
  }
  // Until the session has applied `statement` (as "at <time> <statement>");
  // the board time it was applied at, in seconds, or a negative number after
  // a minute. The board thread takes commands when it gets to them, which on
  // a loaded machine can be well after the last state message.
  double wait_applied(const std::string &statement) {
    std::unique_lock lock(mutex_);
    double at = -1;
    changed_.wait_for(lock, 60s, [&] {
      for (const auto &line : applied_) {
        if (line.size() <= statement.size() + 3 || line.rfind("at ", 0) != 0 ||
            line.compare(line.size() - statement.size(), statement.size(), statement) != 0)
          continue;
        auto time = scenario::parse_time(line.substr(3, line.size() - statement.size() - 4));
        if (time) at = vboard::to_seconds(*time);
        return true;
      }
      return false;
    });
    return at;
  }
  // Until the firmware reports this run state (false after a minute).
  bool wait_for_state(const std::string &name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, 60s, [&] { return last_state_.is_object() && last_state_["state"] == name; });
  }
  double time() {
    std::lock_guard lock(mutex_);
    return last_time_;
  }
  nlohmann::json state() {
    std::lock_guard lock(mutex_);
    return last_state_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double last_time_ = -1;
  nlohmann::json last_state_;
  std::vector<std::string> errors_;
  std::vector<std::string> logs_;
  std::vector<std::string> applied_;
};

SessionOptions fast_options() {
  SessionOptions o;
  o.speed = 20;
  o.make_target = scenario::make_board_target;
  return o;
}

// Plays `text` on a fresh board as `vboard run` would.
scenario::RunResult replay(const std::string &text) {
  auto parsed = scenario::parse(text, "recorded.scn");
  EXPECT_TRUE(parsed) << parsed.error.str("recorded.scn") << "\n" << text;
  if (!parsed) return {};
  vboard::BoardOptions bo;
  bo.crystal = parsed.scenario->crystal;
  auto target = scenario::make_board_target(bo);
  scenario::Probe probe(*target);
  return scenario::run(*parsed.scenario, *target, probe, {}, {});
}

std::size_t count_expectations(const std::string &text) {
  std::size_t n = 0;
  for (std::size_t at = text.find(" expect "); at != std::string::npos;
       at = text.find(" expect ", at + 1))
    ++n;
  return n;
}

TEST(Session, ARecordedSessionReplaysToTheSameOutputs) {
  Listener heard;
  Session session(fast_options(), heard.publish());
  auto stim = [&](const char *statement) { ASSERT_TRUE(session.post(Stimulus{statement})); };
  ASSERT_TRUE(heard.wait_past(0.1));
  // Each wait counts from when the board took the last stimulus.
  auto settle = [&](const char *last, double seconds) {
    double at = heard.wait_applied(last);
    ASSERT_GE(at, 0) << "never applied: " << last;
    ASSERT_TRUE(heard.wait_past(at + seconds));
  };
  stim("steering 2000");
  stim("pedal 3000");
  settle("pedal 3000", 0.35);
  stim("pedal 2800"); // easing off hands the eased value to the throttle
  settle("pedal 2800", 0.35);
  session.post(PinOutputs{});
  stim("steering 2500"); // right of the band: drive 1 lowered
  stim("input PB11 high");
  stim("serial USART2 55 04 10 69");
  settle("serial USART2 55 04 10 69", 0.35);
  session.post(PinOutputs{});
  stim("pulse PE9 width 100us every 1ms count 50");
  stim("fault holdoff ADC for 5ms");
  settle("fault holdoff ADC for 5ms", 0.3);
  session.post(PinOutputs{});
  ASSERT_TRUE(heard.wait_past(heard.time() + 0.05));
  auto live = heard.state();
  session.stop();
  EXPECT_TRUE(heard.errors().empty()) << heard.errors().front();

  // What the session showed: the steering lowered drive 1 only.
  EXPECT_EQ(live["dac2"], 2800);
  EXPECT_LT(live["dac1"].get<int>(), 2800);
  EXPECT_EQ(live["pins"]["PD6"], "1");

  std::string pinned = session.recording(true);
  std::size_t expectations = count_expectations(pinned);
  EXPECT_GE(expectations, 3u * 14u) << pinned;
  auto result = replay(pinned);
  for (const auto &f : result.failures)
    ADD_FAILURE() << f.str("recorded.scn") << "\n" << pinned;
  EXPECT_EQ(static_cast<std::size_t>(result.held), expectations);

  // Without the pins: the same stimuli, no expectations.
  std::string plain = session.recording(false);
  EXPECT_EQ(count_expectations(plain), 0u) << plain;
  EXPECT_NE(plain.find("serial USART2 55 04 10 69"), std::string::npos) << plain;
}

// A scenario given when the session starts plays as its opening: a ramp
// moves the pedal until a person takes it over, expectations are checked at
// their times, and the opening is part of what is recorded.
TEST(Session, TheOpeningScenarioPlaysAndIsRecorded) {
  auto opening = scenario::parse("at 0s steering 2000\n"
                                 "at 0s ramp pedal 0 to 4000 over 10s\n"
                                 "at 100ms expect state == running\n"
                                 "at 150ms expect dac1 == 1234\n",
                                 "opening.scn");
  ASSERT_TRUE(opening);
  Listener heard;
  auto options = fast_options();
  options.opening = *opening.scenario;
  Session session(options, heard.publish());
  ASSERT_TRUE(heard.wait_past(0.3));
  session.post(Stimulus{"pedal 100"});
  ASSERT_TRUE(heard.wait_past(heard.time() + 0.3));
  auto live = heard.state();
  session.stop();

  // The person's setting ended the ramp: it stays where it was put.
  EXPECT_EQ(live["pedal"], 100);
  // The failed expectation was reported, the one that held was not.
  auto logs = heard.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("opening.scn:4: expected dac1 == 1234, got 0"), std::string::npos)
      << logs[0];

  std::string text = session.recording(false);
  EXPECT_NE(text.find("at 0s ramp pedal 0 to 4000 over 10s"), std::string::npos) << text;
  EXPECT_NE(text.find("pedal 100"), std::string::npos) << text;
  auto result = replay(text);
  EXPECT_EQ(result.held, 1);
  EXPECT_EQ(result.failures.size(), 1u);
}

TEST(Session, ResetStartsAFreshBoardAndRecording) {
  Listener heard;
  Session session(fast_options(), heard.publish());
  session.post(Stimulus{"pedal 1000"});
  ASSERT_TRUE(heard.wait_past(0.2));
  session.post(Reset{vboard::Crystal::absent});
  // The board without its crystal stops in the error loop.
  ASSERT_TRUE(heard.wait_for_state("Error_Handler"));
  session.post(PinOutputs{});
  ASSERT_TRUE(heard.wait_past(heard.time() + 0.05));
  session.stop();
  std::string text = session.recording(true);
  EXPECT_EQ(text.find("pedal 1000"), std::string::npos) << text;
  EXPECT_NE(text.find("crystal absent"), std::string::npos) << text;
  EXPECT_NE(text.find("expect state == Error_Handler"), std::string::npos) << text;
  EXPECT_TRUE(replay(text).passed()) << text;
}

TEST(Session, AFullQueueDropsCommandsAndTheBoardGoesOn) {
  Listener heard;
  auto options = fast_options();
  options.speed = 1;
  Session session(options, heard.publish());
  // Two seconds of board time in one go keep the board thread busy while
  // the commands pile up.
  ASSERT_TRUE(session.post(Step{vboard::ms(2'000)}));
  std::size_t refused = 0;
  for (int i = 0; i < 5000; ++i)
    if (!session.post(Stimulus{"pedal " + std::to_string(i % 4096)})) ++refused;
  EXPECT_GT(refused, 0u);
  double t = heard.time();
  ASSERT_TRUE(heard.wait_past(t + 0.05));
  session.stop();
}

TEST(Session, AScenarioNamingAMissingVariableIsRefusedAtTheStart) {
  auto opening = scenario::parse("at 1ms expect no_such_variable == 0\n", "opening.scn");
  ASSERT_TRUE(opening);
  auto options = fast_options();
  options.opening = *opening.scenario;
  Listener heard;
  try {
    Session session(options, heard.publish());
    FAIL() << "the session started";
  } catch (const std::exception &e) {
    EXPECT_NE(std::string(e.what()).find("opening.scn:1:"), std::string::npos) << e.what();
  }
}

} // namespace
} // namespace dashboard
