/*
 * Wraps the POSIX socket calls for a listener and its client connections. Listener's constructor
 * resolves and binds an address, accept() hands out a Connection, and both wait through
 * wait_readable(). Descriptors are owned by Fd, so early returns and exceptions close them. Losing
 * the peer is no exception: Connection closes its descriptor, and the caller notices through
 * open().
 */
#include "gdbserver/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace gdbserver {

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  std::string_view port = text;
  // Splits at the last colon, so `::1:2345` gives host `::1` and port 2345. Without a colon the
  // default host stays.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string{text.substr(0, colon)};
    port = text.substr(colon + 1);
    if (a.host.empty()) return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check rejects trailing text such as `1234x`, and the range is checked before the value
  // is narrowed to 16 bits.
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || value > 65535)
    return std::nullopt;
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

Fd &Fd::operator=(Fd &&other) noexcept {
  // Without this test, assigning an Fd to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// True also when the peer has closed, as the read then returns at once. After an interrupting
// signal the wait starts over with the full timeout.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true; // let the read report it
  }
}

} // namespace

std::size_t Connection::receive(std::span<std::uint8_t> buffer, int timeout_ms) {
  if (!fd_ || !wait_readable(fd_.get(), timeout_ms)) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read after all: the connection stays open, as after a timeout.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    close(); // end of stream or a reset: the client has gone
    return 0;
  }
}

void Connection::send(std::string_view data) {
  while (fd_ && !data.empty()) {
    // The kernel may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a vanished peer into an error instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close();
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Listener::Listener(const Address &address) {
  const std::string where = address.host + ":" + std::to_string(address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int e = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); e != 0)
    throw std::runtime_error("cannot listen for gdb on " + where + ": " + ::gai_strerror(e));
  std::string problem = "no address";
  // The first address that can be bound and listened on wins. A failed attempt closes its socket
  // through Fd, and the last bind or listen error is kept for the message.
  for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
    Fd fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)};
    if (!fd) continue;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 2) != 0) {
      problem = std::strerror(errno);
      continue;
    }
    // Port 0 lets the system choose, so the real number is read back from the socket, in network
    // byte order.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    fd_ = std::move(fd);
    break;
  }
  ::freeaddrinfo(found);
  // Thrown only after the address list has been freed, which no destructor would do.
  if (!fd_) throw std::runtime_error("cannot listen for gdb on " + where + ": " + problem);
}

std::optional<Connection> Listener::accept(int timeout_ms) {
  if (!wait_readable(fd_.get(), timeout_ms)) return std::nullopt;
  Fd fd{::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  // A client may vanish between the wait and the accept; that looks the same to the caller as a
  // timeout.
  if (!fd) return std::nullopt;
  // Packets are small and each waits for an answer: send them at once.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Connection{std::move(fd)};
}

} // namespace gdbserver
