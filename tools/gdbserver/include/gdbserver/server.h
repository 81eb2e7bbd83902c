// A server for the debugger's remote serial protocol over one core: the
// command set (registers, memory, breakpoints, watchpoints, run control,
// monitor commands) on top of the framing in packet.h. It drives the core
// only through vboard::Debuggable and knows nothing of how the core works.
//
// Run control. The board's owner calls run_until(t) where it would run the
// board; the server runs the core there in slices, looking at the
// connection between slices, and while the debugger has the core halted it
// serves packets and lets no simulated time pass. A client that goes away
// (detach, a dropped connection) leaves the core running on to the end of
// the run, its breakpoints and watchpoints removed.
#pragma once

#include "gdbserver/packet.h"
#include "gdbserver/socket.h"
#include "vboard/debug.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gdbserver {

// What a `monitor` command did.
struct MonitorResult {
  std::string output; // for the user, lines ending in '\n'
  // Non-zero: let the core run this much simulated time before the command
  // completes (`monitor run 10ms`); breakpoints still stop it.
  vboard::Time run_for = 0;
};

class Monitor {
public:
  virtual ~Monitor() = default;
  virtual MonitorResult command(std::string_view line) = 0;
};

// Running backwards, for a core whose run the session can replay. The
// server only passes gdb's backward step and continue on; where the core
// ends up is the implementation's business.
class Reverse {
public:
  virtual ~Reverse() = default;
  // One instruction back; back to the last breakpoint or watchpoint hit
  // before now (a watchpoint: the instruction that made the access). Both
  // use the breakpoints and watchpoints the core holds. nullopt: the start
  // of the recorded history came first, and the core is there.
  virtual std::optional<vboard::DebugStop> step_back() = 0;
  virtual std::optional<vboard::DebugStop> continue_back() = 0;
};

// The debugger killed the program (`k`): the run ends here.
class Killed : public std::runtime_error {
public:
  Killed() : std::runtime_error("gdb killed the run") {}
};

struct ServerOptions {
  // Longest packet taken (and announced in qSupported as PacketSize).
  std::size_t packet_size = 4096;
  // Simulated time between two looks at the connection while running.
  vboard::Time slice = vboard::ms(1);
  // Where to tell the user about clients coming and going; null: nowhere.
  std::ostream *log = nullptr;
  // Backward execution; null: the server does not offer it.
  Reverse *reverse = nullptr;
};

class Server {
public:
  Server(vboard::Debuggable &core, Monitor *monitor, Listener listener, ServerOptions options = {});

  std::uint16_t port() const { return listener_.port(); }
  // Waits for a client; the core stays halted where it is (at the reset
  // vector before the first run) until the client lets it go.
  void wait_for_client();
  // Runs the core until simulated time `t`, serving the debugger on the
  // way. Throws Killed after a `k`.
  void run_until(vboard::Time t);
  // The run is over with `exit_code`: a client waiting for the core to stop
  // hears that the program exited with that code.
  void finish(int exit_code);

private:
  enum class Mode { running, halted, stepping, monitor_run };
  struct Watch {
    std::uint32_t address, length;
    vboard::WatchKind kind;
  };

  // Connection.
  void accept_client(int timeout_ms);
  void drop_client();
  void pump(int timeout_ms);
  void send_packet(std::string_view payload);
  void report(std::string stop_reply);

  // Commands.
  void handle(const std::string &packet);
  // nullopt: answered already
  std::optional<std::string> query(std::string_view q);
  std::string read_registers() const;
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view arg) const;
  std::string write_register(std::string_view arg);
  std::string read_memory(std::string_view arg) const;
  std::string write_memory(std::string_view arg, bool binary);
  std::string breakpoint(std::string_view arg, bool insert);
  std::string resume(std::string_view arg, bool step);
  std::string v_cont(std::string_view arg);
  std::string reverse(bool step);
  std::optional<std::string> monitor(std::string_view hex);
  void finish_monitor_run(std::string_view why);
  std::string stop_reply(const vboard::DebugStop &stop) const;
  void clear_points();

  bool register_value(unsigned wire, std::uint64_t &value, unsigned &bytes) const;
  bool set_register_value(unsigned wire, std::uint64_t value);

  vboard::Debuggable &core_;
  Monitor *monitor_;
  Listener listener_;
  ServerOptions options_;
  PacketReader reader_;
  std::optional<Connection> client_;
  std::vector<Event> events_;

  Mode mode_ = Mode::running;
  bool no_ack_ = false;
  bool client_swbreak_ = false, client_hwbreak_ = false;
  std::string last_sent_;
  std::string last_stop_ = "S05";
  vboard::RunState last_state_ = vboard::RunState::running;
  vboard::Time monitor_until_ = 0;
  std::string monitor_output_;
  std::map<std::uint32_t, bool> breakpoints_; // address -> inserted as hardware (Z1)
  std::vector<Watch> watches_;
};

} // namespace gdbserver
