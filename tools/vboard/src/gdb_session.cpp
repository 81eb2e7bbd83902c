#include "scenario/gdb_session.h"

#include "gdbserver/server.h"
#include "scenario/apply.h"
#include "scenario/parser.h"
#include "scenario/printable.h"
#include "scenario/runner.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <stdexcept>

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
    "  reset                the core starts again from its reset vector\n"
    "  <action>             any scenario action, as in a .scn file:\n"
    "                       pedal 3000, input PB11 high, serial USART2 55 04 10 69,\n"
    "                       write throotle 100, fault irq ADC, ...\n";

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
  ScenarioMonitor(Target &target, vboard::Debuggable &core) : target_(target), core_(core) {}

  gdbserver::MonitorResult command(std::string_view line) override {
    line = trim(line);
    if (line.empty() || line == "help") return {std::string{kHelp}, 0};
    if (line == "time")
      return {fmt::format("{} ({} board units)\n", format_time(target_.now()), target_.now()), 0};
    if (line == "reset") {
      core_.reset();
      return {"the core starts again at its reset vector\n" + std::string{kStale}, 0};
    }
    if (line.starts_with("run ") || line == "run") {
      const auto t = parse_time(trim(line.substr(3)));
      if (!t || *t == 0) return {"run: expected a time such as 10ms or 150us\n", 0};
      return {fmt::format("running {} from {}\n{}", format_time(*t), format_time(target_.now()),
                          kStale),
              *t};
    }
    const ActionParsed parsed = parse_action_line(line);
    if (!parsed)
      return {fmt::format("{} (`monitor help` lists the commands)\n", parsed.error.str("monitor")),
              0};
    if (auto problem = check_action(*parsed.action, target_))
      return {fmt::format("{}\n", problem->str("monitor")), 0};
    if (std::holds_alternative<Expect>(*parsed.action)) {
      const auto &e = std::get<Expect>(*parsed.action);
      const auto got = evaluate(e, target_);
      return {got ? fmt::format("expected {}, got {}\n", e.text, *got)
                  : fmt::format("holds: {}\n", e.text),
              0};
    }
    try {
      apply_action(*parsed.action, target_);
    } catch (const std::exception &ex) {
      return {fmt::format("{}: {}\n", printable(line), ex.what()), 0};
    }
    return {fmt::format("{} at {}\n", printable(line), format_time(target_.now())), 0};
  }

private:
  Target &target_;
  vboard::Debuggable &core_;
};

// The board's target with its runs going through the gdb server.
class DebuggedTarget final : public Target {
public:
  DebuggedTarget(Target &inner, vboard::Debuggable &core, const gdbserver::Address &address,
                 std::ostream &log)
      : inner_(inner), monitor_(inner, core),
        server_(core, &monitor_, gdbserver::Listener(address), {.log = &log}) {}

  gdbserver::Server &server() { return server_; }

  vboard::Time now() const override { return inner_.now(); }
  void run_until(vboard::Time t) override {
    server_.run_until(t);
    inner_.run_until(t); // the board's own bookkeeping; the core is there already
  }
  vboard::RunState state() const override { return inner_.state(); }
  void set_analog(vboard::Pin p, std::uint16_t code) override { inner_.set_analog(p, code); }
  void set_analog_volts(vboard::Pin p, double volts) override { inner_.set_analog_volts(p, volts); }
  void drive_input(vboard::Pin p, bool high) override { inner_.drive_input(p, high); }
  void release_input(vboard::Pin p) override { inner_.release_input(p); }
  vboard::Level pin_level(vboard::Pin p) const override { return inner_.pin_level(p); }
  std::uint16_t dac_code(int channel) const override { return inner_.dac_code(channel); }
  void serial_send(vboard::SerialPort port, std::span<const std::uint8_t> bytes,
                   vboard::Time gap) override {
    inner_.serial_send(port, bytes, gap);
  }
  void serial_inject_error(vboard::SerialPort port, bool noise) override {
    inner_.serial_inject_error(port, noise);
  }
  void pulse(vboard::Pin p, vboard::Time width, vboard::Time period, std::uint32_t count) override {
    inner_.pulse(p, width, period, count);
  }
  vboard::Time stimuli_end() const override { return inner_.stimuli_end(); }
  void hold_off_irq(int irq, vboard::Time duration) override { inner_.hold_off_irq(irq, duration); }
  void raise_bus_fault() override { inner_.raise_bus_fault(); }
  void raise_stray_irq(int irq) override { inner_.raise_stray_irq(irq); }
  bool has_var(std::string_view name) const override { return inner_.has_var(name); }
  std::optional<vboard::VarInfo> var_info(std::string_view name) const override {
    return inner_.var_info(name);
  }
  std::uint32_t read_var(std::string_view name, std::size_t index) const override {
    return inner_.read_var(name, index);
  }
  void write_var(std::string_view name, std::uint32_t value, std::size_t index) override {
    inner_.write_var(name, value, index);
  }
  vboard::Debuggable *debuggable() override { return inner_.debuggable(); }

private:
  Target &inner_;
  ScenarioMonitor monitor_;
  gdbserver::Server server_;
};

class Session final : public GdbSession {
public:
  Session(Target &inner, vboard::Debuggable &core, const gdbserver::Address &address,
          std::ostream &log)
      : target_(inner, core, address, log) {}
  Target &target() override { return target_; }
  void finish(int exit_code) override { target_.server().finish(exit_code); }
  DebuggedTarget &debugged() { return target_; }

private:
  DebuggedTarget target_;
};

} // namespace

std::unique_ptr<GdbSession> start_gdb_session(const GdbOptions &options, Target &target,
                                              std::ostream &log) {
  const auto address = gdbserver::parse_address(options.address);
  if (!address)
    throw std::runtime_error(
        fmt::format("--gdb: expected [HOST:]PORT such as 3333 or 127.0.0.1:3333, got {}",
                    quoted(options.address)));
  vboard::Debuggable *core = target.debuggable();
  if (core == nullptr) throw std::runtime_error("--gdb: this core offers no debugging interface");
  auto session = std::make_unique<Session>(target, *core, *address, log);
  fmt::print(log, "vboard: gdb server on {}:{}{}\n", address->host,
             session->debugged().server().port(),
             address->host == "127.0.0.1" || address->host == "::1" || address->host == "localhost"
                 ? ""
                 : " (not only this machine can connect)");
  log.flush();
  if (options.wait) session->debugged().server().wait_for_client();
  return session;
}

} // namespace scenario
