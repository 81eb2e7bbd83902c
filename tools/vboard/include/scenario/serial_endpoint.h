// The host's end of a bridged serial port: a pseudo-terminal that a serial
// program opens like a USB adapter, or a TCP port that a client connects to.
// Both are non-blocking; the board's thread asks them for bytes between runs
// of the board and never waits on them.
#pragma once

#include "gdbserver/socket.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace scenario {

class SerialEndpoint {
public:
  // Told what happens at the host's end ("a client connected from ...").
  using Say = std::function<void(const std::string &)>;

  virtual ~SerialEndpoint() = default;
  // Where a tool finds it: "/dev/pts/7 (also out/usart2.pty)", "127.0.0.1:5555".
  virtual std::string where() const = 0;
  // Looks at the host's end: accepts a client, notices a tool that has gone,
  // and appends what the tool sent to `into`. Never blocks.
  virtual void poll(std::vector<std::uint8_t> &into) = 0;
  // A tool is there now.
  virtual bool attached() const = 0;
  // Hands bytes to the tool; returns how many it took (none without a tool,
  // fewer when the tool does not read fast enough).
  virtual std::size_t write(std::span<const std::uint8_t> bytes) = 0;
};

// A pseudo-terminal in raw mode: every byte passes as it is, nothing is
// echoed. `link`, when not empty, is a symbolic link to it made for the
// session (an existing link is replaced; anything else there is refused) and
// removed afterwards. Throws std::runtime_error with the reason.
std::unique_ptr<SerialEndpoint> open_pty(const std::string &link, SerialEndpoint::Say say);

// A listening TCP socket, one client at a time; a second is closed at once.
// Throws std::runtime_error naming the address when it cannot listen.
std::unique_ptr<SerialEndpoint> open_tcp(const gdbserver::Address &address,
                                         SerialEndpoint::Say say);

} // namespace scenario
