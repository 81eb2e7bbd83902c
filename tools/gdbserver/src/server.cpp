// The server: the connection, run control and the dispatch of packets; the
// data commands are in data_commands.cpp.
#include "gdbserver/server.h"

#include "gdbserver/target_xml.h"
#include "wire.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>

namespace gdbserver {

using namespace wire;

namespace {

using vboard::RunState;
using vboard::WatchKind;

// Signal numbers of the protocol.
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigBus = 10, kSigSegv = 11;

// Longest text in one `O` packet, hex doubling it.
constexpr std::size_t kOutputChunk = 512;

// The firmware stopped for good in one of its stop loops: the signal that
// says why.
int stop_signal(RunState s) {
  switch (s) {
  case RunState::error_handler:
    return kSigAbrt;
  case RunState::default_handler:
    return kSigIll; // an interrupt nobody serves
  case RunState::nmi_handler:
    return kSigBus;
  case RunState::hardfault_handler:
  case RunState::other_stop:
    return kSigSegv;
  case RunState::running:
    break;
  }
  return kSigTrap;
}

} // namespace

Server::Server(vboard::Debuggable &core, Monitor *monitor, Listener listener, ServerOptions options)
    : core_(core), monitor_(monitor), listener_(std::move(listener)), options_(options),
      reader_(options.packet_size) {}

// ---------------------------------------------------------------- connection

void Server::accept_client(int timeout_ms) {
  auto c = listener_.accept(timeout_ms);
  if (!c) return;
  // `c` closes its socket when it goes out of scope, which is what turns the newcomer away.
  if (client_) {
    // One debugger at a time: the newcomer is turned away at once.
    if (options_.log) fmt::print(*options_.log, "vboard: gdb: a second client was refused\n");
    return;
  }
  client_ = std::move(*c);
  // Everything agreed with or half received from an earlier client is forgotten: a partial packet,
  // the no-ack mode, the announced features and the reply kept for resending.
  reader_ = PacketReader(options_.packet_size);
  no_ack_ = false;
  client_swbreak_ = client_hwbreak_ = false;
  last_sent_.clear();
  // The debugger finds the core halted where it is.
  mode_ = Mode::halted;
  // Nothing is sent here; this is the answer `?` gets before the first real stop. Taking over the
  // present state keeps a core already sitting in a stop loop from being reported as newly
  // stopped.
  last_stop_ = fmt::format("S{:02x}", kSigTrap);
  last_state_ = core_.state();
  if (options_.log)
    fmt::print(*options_.log, "vboard: gdb attached at {:.6f}s\n", vboard::to_seconds(core_.now()));
}

void Server::drop_client() {
  if (!client_) return;
  // The client goes first, then its points, so that the core no longer stops for a debugger that
  // is not there. Running mode lets run_until() carry on without waiting.
  client_.reset();
  clear_points();
  if (mode_ == Mode::monitor_run) monitor_output_.clear();
  mode_ = Mode::running;
  if (options_.log)
    fmt::print(*options_.log, "vboard: gdb gone at {:.6f}s, the run goes on\n",
               vboard::to_seconds(core_.now()));
}

void Server::clear_points() {
  for (const auto &[address, hw] : breakpoints_)
    core_.remove_breakpoint(address);
  for (const Watch &w : watches_)
    core_.remove_watchpoint(w.address, w.length, w.kind);
  breakpoints_.clear();
  watches_.clear();
}

void Server::send_packet(std::string_view payload) {
  if (!client_) return;
  // The framed text is kept so that pump() can repeat it when the client answers `-`.
  last_sent_ = frame(payload);
  client_->send(last_sent_);
}

// Does one receive and handles the events it yields. `timeout_ms` limits only the wait for bytes.
// A client that has closed its end is dropped here.
void Server::pump(int timeout_ms) {
  if (!client_) return;
  std::array<std::uint8_t, 4096> buf{};
  const std::size_t n = client_->receive(buf, timeout_ms);
  if (!client_->open()) {
    drop_client();
    return;
  }
  events_.clear();
  reader_.feed(std::span{buf.data(), n}, events_);
  for (Event &e : events_) {
    // An earlier packet of the same batch may have detached the client; the events after it are
    // then discarded.
    if (!client_) return;
    switch (e.kind) {
    case Event::Kind::ack:
      break;
    case Event::Kind::nak:
      if (!no_ack_ && !last_sent_.empty()) client_->send(last_sent_);
      break;
    case Event::Kind::bad_checksum:
      if (!no_ack_) client_->send("-");
      break;
    case Event::Kind::oversized:
      // The checksum was right, so the packet is acknowledged and answered with an error; a `-`
      // would only make the client send the same long packet again.
      if (!no_ack_) client_->send("+");
      send_packet(kErrTooLong);
      break;
    case Event::Kind::interrupt:
      // Ignored when the core is already halted, as the client is then not waiting for a stop.
      if (mode_ != Mode::halted) report(fmt::format("T{:02x}", kSigInt));
      break;
    case Event::Kind::packet:
      // The acknowledgement precedes the reply that handle() sends. The request that switches
      // acknowledgements off is still acknowledged itself, since the flag changes inside handle().
      if (!no_ack_) client_->send("+");
      handle(e.payload);
      break;
    }
  }
  // A failed send closes the connection without dropping the client; that is made up for here.
  if (client_ && !client_->open()) drop_client();
}

// A stop to tell the client about; the core is halted from here on.
void Server::report(std::string reply) {
  last_stop_ = std::move(reply);
  // During a monitor run the client waits for the end of its command, not for a stop reply, so the
  // stop is told as console text. `?` can still fetch it from last_stop_.
  if (mode_ == Mode::monitor_run) {
    finish_monitor_run(fmt::format("stopped before the time was up ({}), at {:.6f}s\n", last_stop_,
                                   vboard::to_seconds(core_.now())));
    return;
  }
  mode_ = Mode::halted;
  send_packet(last_stop_);
}

// ---------------------------------------------------------------- run control

void Server::wait_for_client() {
  if (options_.log)
    fmt::print(*options_.log, "vboard: waiting for gdb on port {}\n", listener_.port());
  // accept() may come back empty even without a time limit, so it is repeated until there is a
  // client.
  while (!client_)
    accept_client(-1);
}

void Server::run_until(vboard::Time t) {
  // Each turn looks for a newcomer, handles input, and then either waits for a halted core's
  // client or runs one slice. Commands only change `mode_`; this loop acts on it.
  for (;;) {
    accept_client(0);
    pump(0);
    // Tested before the time, so the function does not return while a client holds the core
    // halted, even at `t`. The wait is kept short so that accept_client() gets its turn.
    if (mode_ == Mode::halted) {
      if (!client_) {
        mode_ = Mode::running;
        continue;
      }
      // Halted: no simulated time passes until the client resumes or goes.
      pump(100);
      continue;
    }
    if (core_.now() >= t) return;
    // Slices end on multiples of the slice, wherever the debugger halted
    // the core: the same run stops at the same instants, so it replays.
    const vboard::Time slice = std::max<vboard::Time>(options_.slice, 1);
    // With a slice of 1000 and the time at 2500 this gives 3000, not 3500; at 3000 exactly it
    // gives 4000, so each slice moves forward. The lower bound of 1 above avoids a division by
    // zero.
    vboard::Time until = std::min(t, (core_.now() / slice + 1) * slice);
    if (mode_ == Mode::monitor_run) until = std::min(until, monitor_until_);
    const vboard::DebugStop stop = core_.resume(until, mode_ == Mode::stepping);
    const RunState state = core_.state();
    // Only the change into a stop loop counts. Otherwise a client that resumes a core sitting in
    // one would be halted again after every slice.
    const bool newly_stopped = state != RunState::running && state != last_state_;
    last_state_ = state;
    if (!client_) continue;
    // A breakpoint, watchpoint or step takes precedence over a stop loop, and both over the end of
    // a monitor run, so one slice gives at most one report.
    if (stop.cause != vboard::StopCause::deadline)
      report(stop_reply(stop));
    else if (newly_stopped)
      report(fmt::format("T{:02x}", stop_signal(state)));
    else if (mode_ == Mode::monitor_run && core_.now() >= monitor_until_)
      finish_monitor_run("");
  }
}

void Server::finish(int exit_code) {
  if (!client_) return;
  // A pending monitor command gets its output and OK in place of the exit packet. Otherwise the
  // low eight bits of the code are sent: -1 becomes `Wff`.
  if (mode_ == Mode::monitor_run)
    finish_monitor_run("the scenario has ended\n");
  else
    send_packet(fmt::format("W{:02x}", exit_code & 0xFF));
  client_.reset();
}

std::string Server::stop_reply(const vboard::DebugStop &stop) const {
  switch (stop.cause) {
  case vboard::StopCause::breakpoint: {
    std::uint32_t pc = 0;
    core_.read_register(vboard::dreg::kPc, pc);
    const auto it = breakpoints_.find(pc);
    // An address missing from the table counts as a software breakpoint.
    const bool hw = it != breakpoints_.end() && it->second;
    // The reason is named only to a client that announced support for it; others get a plain
    // `T05`.
    if (hw && client_hwbreak_) return fmt::format("T{:02x}hwbreak:;", kSigTrap);
    if (!hw && client_swbreak_) return fmt::format("T{:02x}swbreak:;", kSigTrap);
    return fmt::format("T{:02x}", kSigTrap);
  }
  case vboard::StopCause::watchpoint: {
    const char *kind = stop.watch == WatchKind::write  ? "watch"
                       : stop.watch == WatchKind::read ? "rwatch"
                                                       : "awatch";
    // A write to 0x20000010 gives `T05watch:20000010;`.
    return fmt::format("T{:02x}{}:{:x};", kSigTrap, kind, stop.data_address);
  }
  case vboard::StopCause::step:
  case vboard::StopCause::deadline:
    break;
  }
  return fmt::format("T{:02x}", kSigTrap);
}

// ---------------------------------------------------------------- commands

void Server::handle(const std::string &packet) {
  // Each command either answers now or leaves the reply to report() or finish_monitor_run(). The
  // client may be gone afterwards, and the kill commands leave by throwing Killed.
  if (packet.empty()) {
    send_packet("");
    return;
  }
  const std::string_view arg = std::string_view{packet}.substr(1);
  switch (packet[0]) {
  case '?':
    send_packet(last_stop_);
    return;
  case 'g':
    send_packet(read_registers());
    return;
  case 'G':
    send_packet(write_registers(arg));
    return;
  case 'p':
    send_packet(read_register(arg));
    return;
  case 'P':
    send_packet(write_register(arg));
    return;
  case 'm':
    send_packet(read_memory(arg));
    return;
  case 'M':
    send_packet(write_memory(arg, false));
    return;
  case 'X':
    send_packet(write_memory(arg, true));
    return;
  case 'Z':
  case 'z':
    send_packet(breakpoint(arg, packet[0] == 'Z'));
    return;
  case 'c':
  case 's':
    // An empty result means the core was set going and the stop reply follows later; text here is
    // an error.
    if (auto r = resume(arg, packet[0] == 's'); !r.empty()) send_packet(r);
    return;
  case 'b':
    if (arg == "s" || arg == "c")
      send_packet(reverse(arg == "s"));
    else
      send_packet("");
    return;
  case 'C':
  case 'S': {
    // The signal is dropped: there is nothing to deliver it to.
    const auto semi = arg.find(';');
    // `C05;8000100` leaves `8000100` as the address to resume at; without a semicolon the pc stays
    // as it is.
    const std::string_view at = semi == std::string_view::npos ? "" : arg.substr(semi + 1);
    if (auto r = resume(at, packet[0] == 'S'); !r.empty()) send_packet(r);
    return;
  }
  case 'v':
    if (arg.starts_with("Cont")) {
      if (auto r = v_cont(arg.substr(4)); !r.empty()) send_packet(r);
      return;
    }
    if (arg.starts_with("Kill")) {
      send_packet("OK");
      client_.reset();
      throw Killed{};
    }
    send_packet("");
    return;
  case 'q':
  case 'Q':
    // No value means the answer has been sent or will follow later, whereas an empty string is
    // sent as "not supported".
    if (auto r = query(packet)) send_packet(*r);
    return;
  case 'H':
  case 'T':
    send_packet("OK"); // one thread, always alive
    return;
  case 'D':
    // Must come before drop_client(), because send_packet() does nothing without a client.
    send_packet("OK");
    if (options_.log) fmt::print(*options_.log, "vboard: gdb detached\n");
    drop_client();
    return;
  case 'k':
    client_.reset();
    throw Killed{};
  default:
    send_packet(""); // not supported
    return;
  }
}

std::optional<std::string> Server::query(std::string_view q) {
  if (q.starts_with("qSupported")) {
    client_swbreak_ = q.find("swbreak+") != std::string_view::npos;
    client_hwbreak_ = q.find("hwbreak+") != std::string_view::npos;
    // The packet size is announced in hex, 4096 as `1000`; it is the same limit the reader was
    // built with. Reverse execution is offered only when there is something to carry it out.
    return fmt::format("PacketSize={:x};qXfer:features:read+;swbreak+;hwbreak+;"
                       "QStartNoAckMode+;vContSupported+{}",
                       options_.packet_size,
                       options_.reverse != nullptr ? ";ReverseStep+;ReverseContinue+" : "");
  }
  if (q == "QStartNoAckMode") {
    // The switch takes effect after this reply. Clearing the stored packet leaves nothing to
    // resend.
    send_packet("OK");
    no_ack_ = true;
    last_sent_.clear();
    return std::nullopt; // answered
  }
  if (q.starts_with("qXfer:features:read:")) {
    std::string_view rest = q.substr(20);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::string{kErrArgs};
    if (rest.substr(0, colon) != "target.xml") return "E00";
    const auto range = addr_len(rest.substr(colon + 1));
    if (!range) return std::string{kErrArgs};
    const std::string_view xml = target_xml();
    // Clamping the offset keeps the subtraction below from wrapping; an offset past the end gives
    // an empty last piece.
    const std::size_t off = std::min<std::size_t>(range->first, xml.size());
    const std::size_t len =
        std::min<std::size_t>({range->second, options_.packet_size - 8, xml.size() - off});
    // `m` says more follows, `l` that this is the last piece. With a packet size of 4096, a text
    // of 5000 bytes goes as `m` with 4088 bytes, then `l` with 912.
    return (off + len >= xml.size() ? "l" : "m") + std::string{xml.substr(off, len)};
  }
  if (q.starts_with("qRcmd,")) return monitor(q.substr(6));
  if (q == "qAttached") return "1"; // leaving gdb detaches; the run goes on
  if (q.starts_with("qSymbol")) return "OK";
  return std::string{};
}

// `c [addr]` / `s [addr]`: nothing to answer until the core stops.
std::string Server::resume(std::string_view arg, bool step) {
  if (!arg.empty()) {
    const auto a = parse_hex(arg);
    // Refused before `mode_` changes, so after a bad address the core stays halted.
    if (!a || *a > 0xFFFFFFFFU) return std::string{kErrArgs};
    core_.write_register(vboard::dreg::kPc, static_cast<std::uint32_t>(*a));
  }
  mode_ = step ? Mode::stepping : Mode::running;
  return {};
}

// `bs` / `bc`: the core goes back, then the stop is told as any other.
// The start of the history is gdb's "no more reverse-execution history".
std::string Server::reverse(bool step) {
  // Unlike resume(), this does its work at once and returns the stop as the direct reply.
  if (options_.reverse == nullptr) return "";
  const auto stop = step ? options_.reverse->step_back() : options_.reverse->continue_back();
  // Going back may leave a stop loop; with the state read anew, running into that loop again is
  // reported as a new stop.
  last_state_ = core_.state();
  mode_ = Mode::halted;
  last_stop_ = stop ? stop_reply(*stop) : fmt::format("T{:02x}replaylog:begin;", kSigTrap);
  return last_stop_;
}

std::string Server::v_cont(std::string_view arg) {
  if (arg == "?") return "vCont;c;C;s;S;t";
  if (arg.empty() || arg[0] != ';') return std::string{kErrArgs};
  // One thread: the first action is the one that applies to it.
  std::string_view action = arg.substr(1);
  // `;s:1;c` is cut to `s:1` and then to `s`. When the separator is absent, find() returns npos
  // and substr() keeps the whole text.
  action = action.substr(0, action.find(';'));
  action = action.substr(0, action.find(':'));
  if (action.empty()) return std::string{kErrArgs};
  switch (action[0]) {
  case 'c':
  case 'C':
    return resume({}, false);
  case 's':
  case 'S':
    return resume({}, true);
  case 't':
    mode_ = Mode::halted;
    return fmt::format("T{:02x}", kSigInt);
  default:
    return std::string{kErrArgs};
  }
}

std::optional<std::string> Server::monitor(std::string_view hex) {
  // The command line arrives as hex. Once it is decoded, all output goes through
  // finish_monitor_run(), so no reply is returned from here.
  const auto bytes = from_hex(hex);
  if (!bytes) return std::string{kErrArgs};
  const std::string line(bytes->begin(), bytes->end());
  MonitorResult r;
  if (monitor_ != nullptr)
    r = monitor_->command(line);
  else
    r.output = "no monitor commands here\n";
  if (r.run_for > 0) {
    // The answer waits until the core has run that long (or stopped).
    mode_ = Mode::monitor_run;
    // run_until() shortens its slices to end at this time and then calls finish_monitor_run() with
    // the output kept here.
    monitor_until_ = core_.now() + r.run_for;
    monitor_output_ = std::move(r.output);
    return std::nullopt;
  }
  monitor_output_ = std::move(r.output);
  finish_monitor_run("");
  return std::nullopt;
}

void Server::finish_monitor_run(std::string_view why) {
  // `why` follows the command's own output. The moved-from member is cleared so that the next
  // command starts with an empty one.
  std::string text = std::move(monitor_output_) + std::string{why};
  monitor_output_.clear();
  mode_ = Mode::halted;
  // A text of 1300 bytes goes out as three `O` packets of 512, 512 and 276 bytes; the closing OK
  // tells the debugger that the command is complete. Empty text sends just the OK.
  for (std::size_t at = 0; at < text.size(); at += kOutputChunk)
    send_packet("O" + to_hex(std::string_view{text}.substr(at, kOutputChunk)));
  send_packet("OK");
}

} // namespace gdbserver
