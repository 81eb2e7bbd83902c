// The server's end of the TCP connection: one listening socket, one client
// at a time. Loopback unless the user names another address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gdbserver {

struct Address {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0; // 0: any free port (tests)
};
// "[HOST:]PORT"; nullopt when it is neither.
std::optional<Address> parse_address(std::string_view text);

// A file descriptor that closes itself.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

class Connection {
public:
  explicit Connection(Fd fd) : fd_(std::move(fd)) {}
  // Waits up to `timeout_ms` (-1: for ever) for bytes; 0 bytes and open()
  // still true when none came, open() false once the peer has gone.
  std::size_t receive(std::span<std::uint8_t> buffer, int timeout_ms);
  // Sends all of `data`; a peer that has gone makes open() false.
  void send(std::string_view data);
  bool open() const { return static_cast<bool>(fd_); }
  void close() { fd_ = Fd{}; }

private:
  Fd fd_;
};

class Listener {
public:
  // Throws std::runtime_error naming the address when it cannot listen.
  explicit Listener(const Address &address);
  // A client that has connected, waiting up to `timeout_ms` (-1: for ever).
  std::optional<Connection> accept(int timeout_ms);
  std::uint16_t port() const { return port_; }

private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

} // namespace gdbserver
