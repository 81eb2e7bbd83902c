/*
 * Declares the command line of `serve` and runs it from start to finish. serve_command reads the
 * opening scenario, opens the serial bridge, starts the session and then the web server, returning
 * 2 at the first step that fails. The session and the server need each other, so the session
 * publishes through an atomic pointer that is null until the server exists and is cleared again
 * before shutdown. The order of the local variables matters too, since they are destroyed in
 * reverse.
 */
#include "dashboard/serve.h"

#include "dashboard/server.h"
#include "dashboard/session.h"
#include "scenario/outputs.h"
#include "scenario/parser.h"
#include "scenario/serial_bridge.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <atomic>
#include <ostream>

namespace dashboard {

// The options write into `inv` when the command line is parsed, which happens after this returns,
// so `inv` must still exist then.
void declare_serve_options(CLI::App &serve, ServeInvocation &inv) {
  serve.add_option("file", inv.file, "Scenario to play as the opening of the session (.scn)");
  serve
      .add_option_function<std::string>(
          "--core",
          [&inv](const std::string &name) {
            // Any other name would fall to native, but the IsMember check lets only the two names
            // through.
            inv.core = name == "emulated" ? vboard::CoreKind::emulated : vboard::CoreKind::native;
          },
          "Which core runs the firmware (default native)")
      ->check(CLI::IsMember({"native", "emulated"}));
  serve.add_option("--port", inv.port, "Port on 127.0.0.1 (0: any free port)")
      ->capture_default_str();
  serve.add_option("--speed", inv.speed, "Simulated seconds per wall-clock second")
      ->check(CLI::Range(0.01, 100.0))
      ->capture_default_str();
  serve
      .add_option_function<double>(
          "--stop-after",
          [&inv](double seconds) {
            // Fractions of a millisecond are cut off: 1.5 gives 1500. The lower bound of 0.1 gives
            // 100, so the option cannot produce the 0 that means no limit.
            inv.stop_after = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
          },
          "Stop by itself after this many seconds of wall time")
      ->check(CLI::Range(0.1, 86400.0));
  serve.add_option("--serial", inv.serial,
                   "Bridge a serial port to a host tool: USART2=pty[:LINK] or "
                   "USART2=tcp:[HOST:]PORT (HOST defaults to 127.0.0.1); may be repeated");
}

int serve_command(const ServeInvocation &inv, const scenario::TargetFactory &make_target,
                  std::ostream &out, std::ostream &err) {
  SessionOptions options;
  options.core = inv.core;
  options.speed = inv.speed;
  options.make_target = make_target;
  if (!inv.file.empty()) {
    auto parsed = scenario::parse_file(inv.file);
    if (!parsed) {
      fmt::print(err, "{}\n", parsed.error.str(inv.file));
      return 2;
    }
    options.opening = std::move(*parsed.scenario);
  }

  // Host tools on the serial ports: their ends open before the board starts.
  std::unique_ptr<scenario::SerialBridge> bridge;
  try {
    bridge = scenario::open_serial_bridge(inv.serial, err);
  } catch (const std::exception &e) {
    fmt::print(err, "vboard: {}\n", e.what());
    return 2;
  }
  if (bridge) {
    // A borrowed pointer: `bridge` is declared before `session`, so it is destroyed after it on
    // every return path.
    options.serial = bridge.get();
    // Interrupted, the session takes the terminals' links with it.
    scenario::remove_partial_files_on_signals();
  }

  // The board thread publishes through the server once there is one.
  std::atomic<Server *> server{nullptr};
  std::optional<Session> session;
  try {
    session.emplace(std::move(options), [&server](const std::string &message) {
      // Messages published while the pointer is null are not broadcast; a page that connects later
      // gets the recent ones from the session's history.
      if (auto *s = server.load()) s->broadcast(message);
    });
  } catch (const std::exception &e) {
    fmt::print(err, "vboard: cannot start the board: {}\n", e.what());
    return 2;
  }

  std::optional<Server> web;
  try {
    web.emplace(inv.port, *session, err);
  } catch (const std::exception &e) {
    fmt::print(err, "vboard: cannot listen on 127.0.0.1:{}: {}\n", inv.port, e.what());
    return 2;
  }
  server = &*web;
  // Asks the server for the port, since inv.port may be 0. The flush matters when the output is a
  // pipe: run() blocks, and a waiting reader would not see the address.
  fmt::print(out, "dashboard: http://127.0.0.1:{}/\n", web->port());
  out.flush();
  web->run(inv.stop_after);
  // The board thread stops before the server it publishes through goes.
  server = nullptr;
  session->stop();
  fmt::print(out, "dashboard: stopped\n");
  return 0;
}

} // namespace dashboard
