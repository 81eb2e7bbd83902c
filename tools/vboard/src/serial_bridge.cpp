/*
 * Links board serial ports to tools on the host, over a pseudo-terminal or a TCP socket. Option
 * texts are parsed, then opened as endpoints while the bridge is built. From then on an exchange
 * takes each port in turn: the tool's bytes go into a queue, part of the queue goes onto the
 * board's receive line, and newly transmitted bytes go to the tool. BridgedTarget makes these
 * exchanges while it runs the target it wraps, and hold() stretches a finished run for tools still
 * expected or attached.
 */
#include "scenario/serial_bridge.h"

#include "scenario/scenario.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace scenario {

namespace {

using Clock = std::chrono::steady_clock;
using vboard::Time;

// How long the board runs between two looks at the wall clock while a tool
// holds a finished run open.
constexpr Time kHoldSlice = vboard::ms(10);
// How long a finished run waits for a tool that has gone to come back.
constexpr auto kComeBack = std::chrono::seconds(1);

bool loopback(const std::string &host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

} // namespace

// Sets either `error` or `option`, never both: each failure returns early and the option is moved
// in last. "USART2=tcp:5555" splits into "USART2" and "tcp:5555", and parse_address gets "5555".
SerialSpecParsed parse_serial_bridge(std::string_view text) {
  SerialSpecParsed out;
  const auto fail = [&](std::string why) {
    out.error = fmt::format("--serial: expected {}, got '{}'", why, text);
    return out;
  };
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    return fail("PORT=pty[:LINK] or PORT=tcp:[HOST:]PORT, such as USART2=pty");
  }
  const auto port = vboard::parse_serial_port(text.substr(0, equals));
  if (!port) {
    return fail("a serial port (USART2, USART3 or UART4) before '='");
  }
  BridgeOption option;
  option.port = *port;
  // Only the first '=' splits the text, so a link name may contain one itself.
  const std::string_view what = text.substr(equals + 1);
  if (what == "pty" || what.starts_with("pty:")) {
    option.kind = BridgeOption::Kind::pty;
    // "pty:" has four characters and yields an empty link, which is refused instead of passing as
    // plain "pty".
    if (what.size() > 3) {
      option.link = std::string{what.substr(4)};
      if (option.link.empty()) {
        return fail("a file name after 'pty:'");
      }
    }
  } else if (what.starts_with("tcp:")) {
    option.kind = BridgeOption::Kind::tcp;
    const auto address = gdbserver::parse_address(what.substr(4));
    if (!address) {
      return fail("a TCP port after 'tcp:', such as tcp:5555 or tcp:127.0.0.1:5555");
    }
    option.address = *address;
  } else {
    return fail("'pty', 'pty:LINK' or 'tcp:[HOST:]PORT' after '='");
  }
  out.option = std::move(option);
  return out;
}

// Null when no option is given. All texts are parsed before the first endpoint opens, so a
// malformed one throws with nothing opened yet.
std::unique_ptr<SerialBridge> open_serial_bridge(const std::vector<std::string> &options,
                                                 std::ostream &log) {
  if (options.empty()) {
    return nullptr;
  }
  std::vector<BridgeOption> parsed_options;
  for (const auto &text : options) {
    auto parsed = parse_serial_bridge(text);
    if (!parsed) {
      throw std::runtime_error(parsed.error);
    }
    parsed_options.push_back(*parsed.option);
  }
  return std::make_unique<SerialBridge>(parsed_options, log);
}

SerialBridge::SerialBridge(const std::vector<BridgeOption> &options, std::ostream &log)
    : log_(log) {
  ports_.reserve(options.size());
  for (const auto &option : options) {
    const std::string name{vboard::to_string(option.port)};
    // A port can have one endpoint only: two would feed the same receive line and share one count
    // of bytes already passed on.
    if (std::any_of(ports_.begin(), ports_.end(),
                    [&](const Port &other) { return other.option.port == option.port; })) {
      throw std::runtime_error(fmt::format("--serial: {} is bridged twice", name));
    }
    // The endpoint keeps this callback for later polls and writes, so the name is copied in. It
    // also holds `this`, so the bridge must stay at its address.
    auto say = [this, name](const std::string &text) { note(name, text); };
    Port port;
    port.option = option;
    try {
      port.end = option.kind == BridgeOption::Kind::pty ? open_pty(option.link, say)
                                                        : open_tcp(option.address, say);
    } catch (const std::exception &e) {
      throw std::runtime_error(fmt::format("--serial {}: {}", name, e.what()));
    }
    const bool wide = option.kind == BridgeOption::Kind::tcp && !loopback(option.address.host);
    fmt::print(log_, "vboard: {} on {}{}\n", name, port.end->where(),
               wide ? " (not only this machine can connect)" : "");
    ports_.push_back(std::move(port));
  }
  log_.flush();
}

SerialBridge::~SerialBridge() = default;

// Stamps the text with now_, cut to whole microseconds, so now_ must be current before a note.
// on_note gets the line without the "vboard: " prefix.
void SerialBridge::note(std::string_view port, const std::string &text) {
  const std::string line =
      fmt::format("{} at {}: {}", port, format_time(now_ - now_ % vboard::kTimePerUs), text);
  fmt::print(log_, "vboard: {}\n", line);
  log_.flush();
  if (on_note) {
    on_note(line);
  }
}

// The order within a port matters: bytes just read can go onto the line in the same call, and the
// poll settles attached() before output is offered. `sent` belongs to the caller and carries each
// port's count from one call to the next.
void SerialBridge::exchange(Target &target, Sent &sent) {
  now_ = target.now();
  for (auto &port : ports_) {
    take_from_tool(port);
    feed_line(port, target);
    pass_to_tool(port, target, sent[static_cast<std::size_t>(port.option.port)]);
  }
}

// From the tool: queued up to the limit, the rest dropped and counted.
void SerialBridge::take_from_tool(Port &port) {
  // poll() appends, so the reused buffer has to be emptied first.
  port.incoming.clear();
  port.end->poll(port.incoming);
  if (port.end->attached()) {
    port.seen_tool = true;
  }
  // The inner min keeps the unsigned subtraction from wrapping. With room for 10 bytes and 25
  // arriving, 10 are queued and 15 dropped.
  const std::size_t room = kQueueLimit - std::min(kQueueLimit, port.waiting.size());
  const std::size_t taken = std::min(room, port.incoming.size());
  port.waiting.insert(port.waiting.end(), port.incoming.begin(),
                      port.incoming.begin() + static_cast<std::ptrdiff_t>(taken));
  if (taken == port.incoming.size()) {
    return;
  }
  // Warns at the first drop of a spell only; feed_line() reports the total and resets the count
  // once the queue is empty.
  if (port.dropped == 0) {
    note(vboard::to_string(port.option.port),
         fmt::format("the tool sends faster than the line carries: {} bytes wait for the line, "
                     "what comes beyond is dropped",
                     kQueueLimit));
  }
  port.dropped += port.incoming.size() - taken;
}

// Onto the receive line, as a `serial` statement would put them, a little
// ahead of the board; topped up once half of that is taken.
void SerialBridge::feed_line(Port &port, Target &target) {
  // The backlog is what the target has yet to take. Were kLineAhead 64, a backlog of 40 would add
  // nothing and one of 20 up to 44 bytes.
  const std::size_t backlog = target.serial_backlog(port.option.port);
  if (!port.waiting.empty() && backlog <= kLineAhead / 2) {
    const auto count =
        static_cast<std::ptrdiff_t>(std::min(port.waiting.size(), kLineAhead - backlog));
    port.chunk.assign(port.waiting.begin(), port.waiting.begin() + count);
    port.waiting.erase(port.waiting.begin(), port.waiting.begin() + count);
    target.serial_send(port.option.port, port.chunk, 0);
    // Reports bytes as they go onto the line, at the board time of this exchange; dropped bytes
    // never get here.
    if (on_input) {
      on_input(now_, port.option.port, port.chunk);
    }
  }
  if (port.waiting.empty() && port.dropped != 0) {
    note(vboard::to_string(port.option.port),
         fmt::format("{} bytes from the tool were dropped: the line was full", port.dropped));
    port.dropped = 0;
  }
}

// To the tool: what the transmitter finished since the last look. A board
// that starts again starts its count again.
void SerialBridge::pass_to_tool(Port &port, const Target &target, std::size_t &done) {
  const auto out = target.serial_transmitted(port.option.port);
  if (done > out.size()) {
    done = 0;
  }
  if (done == out.size()) {
    return;
  }
  // `out` holds all output so far: with 100 bytes done and 130 there, the last 30 are fresh.
  const auto fresh = out.subspan(done);
  const std::size_t took = port.end->write(fresh);
  // Counts all of it as done even after a partial write, so bytes not taken are not offered again
  // and a slow tool cannot hold up the board.
  done = out.size();
  // Without a tool the bytes go nowhere, as on a line with nothing on its
  // far end; a tool that does not keep up is told it misses some.
  if (took < fresh.size() && port.end->attached()) {
    if (port.lost_out == 0) {
      note(vboard::to_string(port.option.port),
           "the tool does not take the firmware's bytes as fast as they come: some are lost");
    }
    port.lost_out += fresh.size() - took;
  }
}

// One port is enough to hold the run: either no tool has been seen on it yet, or one is attached
// now.
bool SerialBridge::holding() const {
  return std::any_of(ports_.begin(), ports_.end(),
                     [](const Port &port) { return !port.seen_tool || port.end->attached(); });
}

// Returns the board time to run to next, at most kHoldSlice later, or `end` itself when the run is
// over.
Time SerialBridge::hold(Time end, Time limit) {
  // A tool that has gone may come back (a script that opens the port
  // again, a client that reconnects): the run waits a moment for it.
  const bool held = holding();
  if (held) {
    idle_since_.reset();
  } else if (!idle_since_) {
    idle_since_ = Clock::now();
  }
  // `held` is tested first because idle_since_ is empty in that case and must not be read.
  const bool waiting = held || Clock::now() - *idle_since_ < kComeBack;
  if (!waiting || end >= limit) {
    // An anchor means the hold was announced, so the closing note appears only after an opening
    // one.
    if (hold_anchor_) {
      now_ = end;
      note("the bridge", held ? "the run has reached its longest time and ends"
                              : "every tool has gone: the run ends");
      hold_anchor_.reset();
    }
    return end;
  }
  if (!hold_anchor_) {
    hold_anchor_.emplace(Clock::now(), end);
    std::string who;
    for (const auto &port : ports_) {
      if (!port.seen_tool || port.end->attached()) {
        who += fmt::format("{}{} on {}", who.empty() ? "" : "; ",
                           vboard::to_string(port.option.port), port.end->where());
      }
    }
    now_ = end;
    note("the bridge", fmt::format("the scenario is over; the run goes on, paced to the wall "
                                   "clock, until each tool has come and gone: {}",
                                   who));
  }
  // The sleep is measured from the anchor, not from the last slice, so delays do not add up: the
  // slice ending 30 ms of board time after the anchor wakes 30 ms of wall time after it. A board
  // that lags does not sleep until it has caught up.
  const Time next = std::min(limit, end + kHoldSlice);
  const auto board_ahead =
      std::chrono::microseconds((next - hold_anchor_->second) / vboard::kTimePerUs);
  std::this_thread::sleep_until(hold_anchor_->first + board_ahead);
  return next;
}

// Board time can run far ahead of the wall clock, so calls that come too soon are skipped; what
// they would have moved waits for a later one.
void BridgedTarget::exchange() {
  const auto wall = std::chrono::steady_clock::now();
  if (wall - last_exchange_ < SerialBridge::kLeastWallGap) {
    return;
  }
  last_exchange_ = wall;
  bridge_.exchange(inner(), sent_);
}

// Stops at absolute multiples of the interval, however callers split the run. With an interval of
// 100, going from 250 to 420 stops at 300, 400 and 420 and tries an exchange at the first two.
void BridgedTarget::run_until(vboard::Time until) {
  constexpr Time every = SerialBridge::kExchangeEvery;
  while (inner().now() < until) {
    const Time next = std::min(until, (inner().now() / every + 1) * every);
    inner().run_until(next);
    // Without this return the loop would never end, as the clock no longer reaches `until`.
    if (inner().now() < next) { // the firmware has stopped; its clock stays
      exchange();
      return;
    }
    if (next % every == 0) {
      exchange();
    }
  }
}

} // namespace scenario
