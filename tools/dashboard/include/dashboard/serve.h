// `vboard serve`: the board live in the browser.
//
//   vboard serve [FILE.scn] [--core native|emulated] [--port 8080] [--speed 1]
//                [--serial PORT=pty[:LINK]|tcp:[HOST:]PORT]...
//
// Prints the page's address and serves until interrupted. Exit codes: 0
// after a clean stop; 2 when nothing could be served (the scenario cannot be
// accepted, the board cannot be built, the port cannot be bound, a serial
// bridge cannot be opened).
#pragma once

#include "scenario/app.h"

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace dashboard {

struct ServeInvocation {
  std::string file; // empty: no opening scenario
  vboard::CoreKind core = vboard::CoreKind::native;
  unsigned short port = 8080;
  double speed = 1.0;
  // Stop by itself after this much wall time (zero: never); for tests.
  std::chrono::milliseconds stop_after{0};
  // Serial ports bridged to host tools (scenario/serial_bridge.h).
  std::vector<std::string> serial;
};

// Declares the `serve` subcommand's options on `serve`, filling `inv`.
void declare_serve_options(CLI::App &serve, ServeInvocation &inv);

int serve_command(const ServeInvocation &inv, const scenario::TargetFactory &make_target,
                  std::ostream &out, std::ostream &err);

} // namespace dashboard
