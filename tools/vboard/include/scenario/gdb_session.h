// `vboard run --gdb [HOST:]PORT`: the run under the debugger. The session
// stands between the runner and the board: the board runs through the gdb
// server, which halts it where the debugger says, while the scenario's
// statements still fire at their simulated times. `monitor` commands are
// scenario actions, parsed and applied exactly as scenario lines are.
#pragma once

#include "scenario/target.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace scenario {

struct GdbOptions {
  std::string address; // "[HOST:]PORT"
  bool wait = false;   // halt at the reset vector until the debugger lets go
  // How far back gdb can run the core (--history); 0: no reverse execution.
  vboard::Time history = 10 * vboard::kTimePerSecond;
};

class GdbSession {
public:
  virtual ~GdbSession() = default;
  // The target the runner plays the scenario on.
  virtual Target &target() = 0;
  // The run is over: a debugger still attached learns the exit code.
  virtual void finish(int exit_code) = 0;
};

// Listens (and with `wait`, waits for the debugger) before returning.
// Throws std::runtime_error with a message for the user: a bad address, an
// address in use, a core without a debugging interface.
std::unique_ptr<GdbSession> start_gdb_session(const GdbOptions &options, Target &target,
                                              std::ostream &log);

} // namespace scenario
