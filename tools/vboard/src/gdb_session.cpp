/*
 * Puts a scenario's board under gdb: a `Target` wrapper lets a gdb server drive the runs while the
 * scenario's stimuli still reach the board. Runs go to the server first; stimuli are wrapped as
 * closures and, when a history is kept, logged so that going backwards can replay them. Text typed
 * at gdb's monitor prompt is parsed into run control, history moves or scenario actions, and those
 * actions take the same wrapped path. `start_gdb_session` builds it all and may wait for a client
 * before it returns.
 */
#include "scenario/gdb_session.h"

#include "gdbserver/server.h"
#include "scenario/apply.h"
#include "scenario/history.h"
#include "scenario/parser.h"
#include "scenario/printable.h"
#include "scenario/runner.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace scenario {

namespace {

// gdb keeps the registers it has read until the core runs under its own
// control; after a monitor command moved the core it must be told.
constexpr std::string_view kStale =
    "gdb still shows the registers of before: `maintenance flush register-cache` reads them "
    "again\n";

constexpr std::string_view kHelp =
    "monitor commands:\n"
    "  time                 simulated time since power-on\n"
    "  run <time>           let the board run that long (10ms, 150us), then halt\n"
    "  reset [halt]         the core starts again from its reset vector, halted there\n"
    "  history              how far back reverse-step and reverse-continue reach\n"
    "  goto <time>          the core as it was at that board time (within the history)\n"
    "  <action>             any scenario action, as in a .scn file:\n"
    "                       pedal 3000, input PB11 high, serial USART2 55 04 10 69,\n"
    "                       write throotle 100, fault irq ADC, ...\n";

// Returns a view into the caller's text, so nothing is copied and the result lives only as long as
// that text. Text of blanks only comes back empty, which `command` answers with the help.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The scenario's stimuli, from the debugger's prompt.
class ScenarioMonitor final : public gdbserver::Monitor {
public:
  // `target` is the wrapping `DebuggedTarget`, so actions typed here are logged like the
  // scenario's own. `history` may be null.
  ScenarioMonitor(Target &target, vboard::Debuggable &core, History *history)
      : target_(target), core_(core), history_(history) {}

  // Matches the fixed words first and hands whatever is left to the scenario's action parser. The
  // result pairs the reply text with a time to run: only `run` returns a non-zero time, and the
  // run itself does not happen in here.
  gdbserver::MonitorResult command(std::string_view line) override {
    // What the user changes from here is the user's: in the past, a new future.
    struct UserScope {
      History *h;
      explicit UserScope(History *history) : h(history) {
        // The origin decides what `History::change` does in the past: a user's change drops the
        // recorded future, while a scenario's change first replays up to the newest instant.
        if (h) h->set_origin(History::Origin::user);
      }
      ~UserScope() {
        // Runs on each way out of `command`, early returns included, so that stimuli the scenario
        // makes later are not taken for the user's.
        if (h) h->set_origin(History::Origin::scenario);
      }
      UserScope(const UserScope &) = delete;
      UserScope &operator=(const UserScope &) = delete;
    } scope(history_);
    line = trim(line);
    if (line == "history" || line.starts_with("goto")) return history_command(line);
    if (line.empty() || line == "help") return {std::string{kHelp}, 0};
    if (line == "time")
      return {fmt::format("{} ({} board units)\n", format_time(target_.now()), target_.now()), 0};
    // `reset halt` as on a probe: gdb's monitor commands run with the core
    // halted, and it stays halted at the vector until gdb lets it go.
    if (line == "reset" || line == "reset halt") {
      // `core_` is the history when there is one, and its `reset` logs the reset as a change; a
      // reset on the bare core would be missing from a replay.
      core_.reset(); // through the history: a change like any other
      return {"the core starts again at its reset vector\n" + std::string{kStale}, 0};
    }
    if (line.starts_with("run ") || line == "run") {
      // For `run 10ms` the text after the first three characters is ` 10ms`, trimmed to `10ms`.
      // Zero is refused because a zero time in the result is what the commands that run nothing
      // return.
      const auto t = parse_time(trim(line.substr(3)));
      if (!t || *t == 0) return {"run: expected a time such as 10ms or 150us\n", 0};
      // The reply is made before the core moves, so the second time shown is where the run starts,
      // not where it ends.
      return {fmt::format("running {} from {}\n{}", format_time(*t), format_time(target_.now()),
                          kStale),
              *t};
    }
    const ActionParsed parsed = parse_action_line(line);
    if (!parsed)
      return {fmt::format("{} (`monitor help` lists the commands)\n", parsed.error.str("monitor")),
              0};
    // An action that fails the check against this target returns here, before anything is applied
    // or logged.
    if (auto problem = check_action(*parsed.action, target_))
      return {fmt::format("{}\n", problem->str("monitor")), 0};
    // An expectation is answered on the spot instead of being applied. `evaluate` gives the value
    // found when the expectation fails and nothing when it holds.
    if (std::holds_alternative<Expect>(*parsed.action)) {
      const auto &e = std::get<Expect>(*parsed.action);
      const auto got = evaluate(e, target_);
      return {got ? fmt::format("expected {}, got {}\n", e.text, *got)
                  : fmt::format("holds: {}\n", e.text),
              0};
    }
    // A throwing action becomes a reply at the prompt, so a mistyped or refused stimulus does not
    // end the debugging session.
    try {
      apply_action(*parsed.action, target_);
    } catch (const std::exception &ex) {
      return {fmt::format("{}: {}\n", printable(line), ex.what()), 0};
    }
    return {fmt::format("{} at {}\n", printable(line), format_time(target_.now())), 0};
  }

private:
  gdbserver::MonitorResult history_command(std::string_view line) {
    if (history_ == nullptr) return {"this session keeps no history (--history 0)\n", 0};
    if (line == "history") {
      // The bytes cover the checkpoints and the log entries; 3145728 bytes print as 3.0 MiB.
      const HistoryFigures f = history_->figures();
      return {fmt::format("history: {} to {} ({} checkpoints, {:.1f} MiB)\n"
                          "the core is at {}{}\n",
                          format_time(f.from), format_time(f.to), f.checkpoints,
                          static_cast<double>(f.bytes) / (1024.0 * 1024.0), format_time(f.now),
                          f.replaying ? ", in the recorded past: continue replays it" : ""),
              0};
    }
    const auto t = parse_time(trim(line.substr(4)));
    if (!t) return {"goto: expected a board time such as 12ms or 1.5s\n", 0};
    // Both ends of the range are included. The range is tested before anything is restored, so
    // after a refusal the core is still where it was.
    if (!history_->go_to_time(*t)) {
      const HistoryFigures f = history_->figures();
      return {fmt::format("goto: {} is outside the history ({} to {})\n", format_time(*t),
                          format_time(f.from), format_time(f.to)),
              0};
    }
    return {fmt::format("at {} ({} instructions retired)\n{}", format_time(target_.now()),
                        history_->retired(), kStale),
            0};
  }

  Target &target_;
  vboard::Debuggable &core_;
  History *history_;
};

// Null when the target has no board to take snapshots of or when the span is zero; callers then
// work on the bare core. `log` is kept by pointer and must outlive the history.
std::unique_ptr<History> make_history(Target &inner, vboard::Debuggable &core, vboard::Time span,
                                      std::ostream &log) {
  vboard::Board *board = inner.board();
  if (board == nullptr || span == 0) return nullptr;
  HistoryOptions options;
  options.span = span;
  options.log = &log;
  return std::make_unique<History>(core, *board, options);
}

// The board's target with its runs going through the gdb server.
class DebuggedTarget final : public Target {
public:
  // The members are built in the order they are declared, and each uses those before it: the
  // history first, then `debugged_` bound to it or to the bare core, then the monitor and the
  // server on top. Changing the declaration order would hand out references not yet bound. Since
  // the server talks to `debugged_`, what gdb writes is logged too.
  DebuggedTarget(Target &inner, vboard::Debuggable &core, const gdbserver::Address &address,
                 vboard::Time history, std::ostream &log)
      : inner_(inner), history_(make_history(inner, core, history, log)),
        debugged_(history_ ? static_cast<vboard::Debuggable &>(*history_) : core),
        monitor_(*this, debugged_, history_.get()),
        server_(debugged_, &monitor_, gdbserver::Listener(address),
                {.log = &log, .reverse = history_.get()}) {}

  gdbserver::Server &server() { return server_; }

  vboard::Time now() const override { return inner_.now(); }
  void run_until(vboard::Time t) override {
    // The server has to go first: if `inner_` ran to `t` before it, the core would get there
    // without gdb controlling the run.
    server_.run_until(t);
    inner_.run_until(t); // the board's own bookkeeping; the core is there already
  }
  vboard::RunState state() const override { return inner_.state(); }
  void set_analog(vboard::Pin p, std::uint16_t code) override {
    changed([this, p, code] { inner_.set_analog(p, code); });
  }
  void set_analog_volts(vboard::Pin p, double volts) override {
    changed([this, p, volts] { inner_.set_analog_volts(p, volts); });
  }
  void drive_input(vboard::Pin p, bool high) override {
    changed([this, p, high] { inner_.drive_input(p, high); });
  }
  void release_input(vboard::Pin p) override {
    changed([this, p] { inner_.release_input(p); });
  }
  vboard::Level pin_level(vboard::Pin p) const override { return inner_.pin_level(p); }
  std::uint16_t dac_code(int channel) const override { return inner_.dac_code(channel); }
  void serial_send(vboard::SerialPort port, std::span<const std::uint8_t> bytes,
                   vboard::Time gap) override {
    // The bytes are copied because the history keeps this closure and may call it again long after
    // the caller's span is gone.
    changed([this, port, b = std::vector<std::uint8_t>(bytes.begin(), bytes.end()), gap] {
      inner_.serial_send(port, b, gap);
    });
  }
  void connect_serial(vboard::SerialPort port) override { inner_.connect_serial(port); }
  void serial_inject_error(vboard::SerialPort port, bool noise) override {
    changed([this, port, noise] { inner_.serial_inject_error(port, noise); });
  }
  std::size_t serial_backlog(vboard::SerialPort port) const override {
    return inner_.serial_backlog(port);
  }
  std::span<const std::uint8_t> serial_transmitted(vboard::SerialPort port) const override {
    return inner_.serial_transmitted(port);
  }
  void pulse(vboard::Pin p, vboard::Time width, vboard::Time period, std::uint32_t count) override {
    changed([this, p, width, period, count] { inner_.pulse(p, width, period, count); });
  }
  vboard::Time stimuli_end() const override { return inner_.stimuli_end(); }
  void hold_off_irq(int irq, vboard::Time duration) override {
    changed([this, irq, duration] { inner_.hold_off_irq(irq, duration); });
  }
  void raise_bus_fault() override {
    changed([this] { inner_.raise_bus_fault(); });
  }
  void raise_stray_irq(int irq) override {
    changed([this, irq] { inner_.raise_stray_irq(irq); });
  }
  bool has_var(std::string_view name) const override { return inner_.has_var(name); }
  std::optional<vboard::VarInfo> var_info(std::string_view name) const override {
    return inner_.var_info(name);
  }
  std::uint32_t read_var(std::string_view name, std::size_t index) const override {
    return inner_.read_var(name, index);
  }
  void write_var(std::string_view name, std::uint32_t value, std::size_t index) override {
    // The name is copied into a string for the same reason: a view could dangle by the time of a
    // replay.
    changed([this, n = std::string{name}, value, index] { inner_.write_var(n, value, index); });
  }
  vboard::Debuggable *debuggable() override { return inner_.debuggable(); }

private:
  // A stimulus: logged by the history (when there is one) so that going
  // back and forth replays it at the same instruction.
  template <typename F> void changed(F &&apply) {
    // The history calls `apply` once now and again whenever a replay passes this point, so
    // closures must capture their arguments by value. Without a history it runs just once.
    if (history_)
      history_->change(std::forward<F>(apply));
    else
      apply();
  }

  Target &inner_;
  std::unique_ptr<History> history_;
  vboard::Debuggable &debugged_;
  ScenarioMonitor monitor_;
  gdbserver::Server server_;
};

// Owns the wrapped target and hands it to the scenario in place of the board's own. It keeps
// references to `inner` and `core`, which must outlive it.
class Session final : public GdbSession {
public:
  Session(Target &inner, vboard::Debuggable &core, const gdbserver::Address &address,
          vboard::Time history, std::ostream &log)
      : target_(inner, core, address, history, log) {}
  Target &target() override { return target_; }
  void finish(int exit_code) override { target_.server().finish(exit_code); }
  DebuggedTarget &debugged() { return target_; }

private:
  DebuggedTarget target_;
};

} // namespace

// Throws `std::runtime_error` when the address does not parse or the target has no debugging
// interface, both before a server exists.
std::unique_ptr<GdbSession> start_gdb_session(const GdbOptions &options, Target &target,
                                              std::ostream &log) {
  const auto address = gdbserver::parse_address(options.address);
  if (!address)
    throw std::runtime_error(
        fmt::format("--gdb: expected [HOST:]PORT such as 3333 or 127.0.0.1:3333, got {}",
                    quoted(options.address)));
  vboard::Debuggable *core = target.debuggable();
  if (core == nullptr) throw std::runtime_error("--gdb: this core offers no debugging interface");
  auto session = std::make_unique<Session>(target, *core, *address, options.history, log);
  fmt::print(log, "vboard: gdb server on {}:{}{}\n", address->host,
             session->debugged().server().port(),
             address->host == "127.0.0.1" || address->host == "::1" || address->host == "localhost"
                 ? ""
                 : " (not only this machine can connect)");
  // Flushed before the wait, so that the user can read which port to connect to while the session
  // stands still.
  log.flush();
  if (options.wait) session->debugged().server().wait_for_client();
  return session;
}

} // namespace scenario
