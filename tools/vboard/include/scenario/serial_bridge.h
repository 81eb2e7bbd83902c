// The board's serial ports joined to host programs (`--serial`): a terminal
// program, a pyserial script or a ground-station app talks to the virtual
// chip through a pseudo-terminal or a TCP port as it would through a USB
// adapter wired to the real one.
//
// Both directions go where a scenario's bytes go. What the tool sends enters
// the port's receive pin as frames at the rate and format the firmware gave
// the port, exactly as a `serial` statement puts them there (same waveform,
// same overruns); what the firmware transmits is taken from the port as its
// transmitter finishes each byte and handed to the tool.
//
// The board exchanges bytes with the tools between runs of at most a
// millisecond of board time, and at most once per millisecond of wall time,
// so the instruction loop never makes a system call.
#pragma once

#include "gdbserver/socket.h"
#include "scenario/forwarding_target.h"
#include "scenario/serial_endpoint.h"
#include "scenario/target.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scenario {

// One `--serial` option: "USART2=pty", "USART2=pty:out/usart2.pty",
// "UART4=tcp:5555", "USART3=tcp:127.0.0.1:5555".
struct BridgeOption {
  vboard::SerialPort port = vboard::SerialPort::usart2;
  enum class Kind { pty, tcp } kind = Kind::pty;
  std::string link;           // pty: a stable name for the terminal; empty: none
  gdbserver::Address address; // tcp: 127.0.0.1 unless a host is given
};

struct SerialSpecParsed {
  std::optional<BridgeOption> option;
  std::string error; // what was expected, when `option` is empty
  explicit operator bool() const { return option.has_value(); }
};
SerialSpecParsed parse_serial_bridge(std::string_view text);

class SerialBridge;
// The bridge the `--serial` options ask for, opened; null when there are
// none. Throws std::runtime_error with the message for the user.
std::unique_ptr<SerialBridge> open_serial_bridge(const std::vector<std::string> &options,
                                                 std::ostream &log);

class SerialBridge {
public:
  // Bytes from a tool that wait for the port's receive line, at most: more
  // than a second of the line at 9600 baud. A tool that sends faster than
  // the line carries loses what is beyond, counted and reported.
  static constexpr std::size_t kQueueLimit = 1024;
  // The bytes put on the receive line ahead of the board, at most.
  static constexpr std::size_t kLineAhead = 32;
  // Board time between two exchanges, and the least wall time between them.
  static constexpr vboard::Time kExchangeEvery = vboard::ms(1);
  static constexpr std::chrono::microseconds kLeastWallGap{1000};

  // Opens every port's end and says on `log` where a tool finds it. Throws
  // std::runtime_error with the reason (a port bridged twice, a link that
  // cannot be made, an address in use).
  SerialBridge(const std::vector<BridgeOption> &options, std::ostream &log);
  ~SerialBridge();
  SerialBridge(const SerialBridge &) = delete;
  SerialBridge &operator=(const SerialBridge &) = delete;

  // Bytes from a tool as they enter the port's receive line at board time
  // `at`: a `serial` statement at that time does the same.
  std::function<void(vboard::Time at, vboard::SerialPort, std::span<const std::uint8_t>)> on_input;
  // What happened at the host's end, in words (also written on the log).
  std::function<void(const std::string &)> on_note;

  // Bytes each port has handed to its tool of those the target's firmware
  // transmitted: kept per board by whoever runs it.
  using Sent = std::array<std::size_t, 3>;
  // Exchanges bytes between the tools and `target`, at its current time.
  void exchange(Target &target, Sent &sent);

  // A port still waits for its first tool, or has one.
  bool holding() const;
  // `vboard run` at its end: while a port holds, and for a second after the
  // last tool has gone (it may come back), the board goes on paced to the
  // wall clock. Waits as long as the board is ahead of the wall clock and
  // names a later end; `end` itself once nothing holds, or at `limit`.
  vboard::Time hold(vboard::Time end, vboard::Time limit);

private:
  struct Port {
    BridgeOption option;
    std::unique_ptr<SerialEndpoint> end;
    std::deque<std::uint8_t> waiting; // from the tool, not yet on the line
    std::vector<std::uint8_t> incoming;
    std::vector<std::uint8_t> chunk;
    std::uint64_t dropped = 0; // in the flood going on now
    std::uint64_t lost_out = 0;
    bool seen_tool = false;
  };
  void note(std::string_view port, const std::string &text);
  void take_from_tool(Port &port);
  void feed_line(Port &port, Target &target);
  void pass_to_tool(Port &port, const Target &target, std::size_t &done);

  std::ostream &log_;
  std::vector<Port> ports_;
  vboard::Time now_ = 0; // the board time notes are told at
  std::optional<std::pair<std::chrono::steady_clock::time_point, vboard::Time>> hold_anchor_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
};

// A target whose runs stop every kExchangeEvery of board time to exchange
// bytes with the tools; everything else passes through.
class BridgedTarget final : public ForwardingTarget {
public:
  BridgedTarget(Target &inner, SerialBridge &bridge) : ForwardingTarget(inner), bridge_(bridge) {}
  BridgedTarget(std::unique_ptr<Target> inner, SerialBridge &bridge)
      : ForwardingTarget(std::move(inner)), bridge_(bridge) {}

  void run_until(vboard::Time until) override;

private:
  void exchange();

  SerialBridge &bridge_;
  SerialBridge::Sent sent_{};
  std::chrono::steady_clock::time_point last_exchange_{};
};

} // namespace scenario
