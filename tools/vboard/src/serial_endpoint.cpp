#include "scenario/serial_endpoint.h"

#include "scenario/outputs.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace scenario {

namespace {

namespace fs = std::filesystem;
using gdbserver::Fd;

std::string last_error() { return std::strerror(errno); }

// Reads what is there without waiting; false once the other end has gone
// (end of stream, a hang-up, a reset) and `why` says how.
bool drain(int from, bool socket, std::vector<std::uint8_t> &into, std::string &why) {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t got = socket ? ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT)
                               : ::read(from, buffer.data(), buffer.size());
    if (got > 0) {
      into.insert(into.end(), buffer.begin(), buffer.begin() + got);
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    why = got == 0 ? std::string{"closed"} : last_error();
    return false;
  }
}

class Pty final : public SerialEndpoint {
public:
  Pty(const std::string &link, Say say) : say_(std::move(say)) {
    master_ = Fd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!master_) {
      throw std::runtime_error("cannot open a pseudo-terminal: " + last_error());
    }
    std::array<char, 128> name{};
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0 ||
        ::ptsname_r(master_.get(), name.data(), name.size()) != 0) {
      throw std::runtime_error("cannot set up a pseudo-terminal: " + last_error());
    }
    path_ = name.data();
    // Raw: the tool's bytes reach the board as they are, none is echoed
    // back or turned into a signal. The terminal's settings are shared by
    // both ends, so a tool that sets its own changes them for both.
    termios raw{};
    ::tcgetattr(master_.get(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master_.get(), TCSANOW, &raw);
    // A terminal nobody has opened yet does not read as hung up; one that
    // was opened and closed again does. Opened and closed once here, it
    // tells from the start whether a tool holds it.
    { const Fd once{::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)}; }
    ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
    if (!link.empty()) {
      make_link(link);
    }
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  ~Pty() override {
    // The link goes with the terminal, unless someone has put another there.
    release_scratch(link_slot_);
    std::error_code error;
    if (!link_.empty() && fs::read_symlink(link_, error) == path_) {
      fs::remove(link_, error);
    }
  }

  std::string where() const override {
    return link_.empty() ? path_ : fmt::format("{} (also {})", path_, link_);
  }

  void poll(std::vector<std::uint8_t> &into) override {
    pollfd looked{master_.get(), POLLIN, 0};
    if (::poll(&looked, 1, 0) < 0) {
      return;
    }
    // What a tool wrote just before it closed is still there to read.
    std::string why;
    if ((looked.revents & POLLIN) != 0) {
      drain(master_.get(), false, into, why);
    }
    const bool now = (looked.revents & POLLHUP) == 0;
    if (now != attached_) {
      say_(now ? fmt::format("a program opened {}", path_)
               : fmt::format("the program on {} closed it", path_));
    }
    attached_ = now;
  }

  bool attached() const override { return attached_; }

  std::size_t write(std::span<const std::uint8_t> bytes) override {
    if (!attached_ || bytes.empty()) {
      return 0;
    }
    for (;;) {
      const ssize_t put = ::write(master_.get(), bytes.data(), bytes.size());
      if (put >= 0) {
        return static_cast<std::size_t>(put);
      }
      if (errno != EINTR) {
        return 0; // full (the tool does not read) or hung up
      }
    }
  }

private:
  void make_link(const std::string &link) {
    std::error_code error;
    const auto status = fs::symlink_status(link, error);
    if (fs::exists(status) && !fs::is_symlink(status)) {
      throw std::runtime_error(
          fmt::format("cannot make the link {}: something that is not a link is there", link));
    }
    const fs::path where{link};
    if (where.has_parent_path()) {
      fs::create_directories(where.parent_path(), error);
    }
    // Made beside it and renamed over it, so the name never points nowhere.
    const std::string scratch = fmt::format("{}.{}.tmp", link, ::getpid());
    fs::remove(scratch, error);
    fs::create_symlink(path_, scratch, error);
    if (!error) {
      fs::rename(scratch, link, error);
    }
    if (error) {
      std::error_code ignored;
      fs::remove(scratch, ignored);
      throw std::runtime_error(fmt::format("cannot make the link {}: {}", link, error.message()));
    }
    link_ = link;
    // An interrupted run takes the link with it too.
    link_slot_ = register_scratch(link_);
  }

  Say say_;
  Fd master_;
  std::string path_;
  std::string link_;
  std::optional<std::size_t> link_slot_;
  bool attached_ = false;
};

std::string peer_name(const sockaddr_storage &peer) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (peer.ss_family == AF_INET6) {
    const auto &six = reinterpret_cast<const sockaddr_in6 &>(peer);
    ::inet_ntop(AF_INET6, &six.sin6_addr, text.data(), text.size());
    return fmt::format("[{}]:{}", text.data(), ntohs(six.sin6_port));
  }
  const auto &four = reinterpret_cast<const sockaddr_in &>(peer);
  ::inet_ntop(AF_INET, &four.sin_addr, text.data(), text.size());
  return fmt::format("{}:{}", text.data(), ntohs(four.sin_port));
}

class Tcp final : public SerialEndpoint {
public:
  Tcp(const gdbserver::Address &address, Say say) : say_(std::move(say)) {
    const std::string wanted = fmt::format("{}:{}", address.host, address.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
        code != 0) {
      throw std::runtime_error(
          fmt::format("cannot listen on {}: {}", wanted, ::gai_strerror(code)));
    }
    std::string problem = "no such address";
    for (addrinfo *info = found; info != nullptr && !listener_; info = info->ai_next) {
      Fd sock{::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       info->ai_protocol)};
      if (!sock) {
        continue;
      }
      const int one = 1;
      ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(sock.get(), info->ai_addr, info->ai_addrlen) != 0 ||
          ::listen(sock.get(), 4) != 0) {
        problem = last_error();
        continue;
      }
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(sock.get(), reinterpret_cast<sockaddr *>(&bound), &len);
      where_ = peer_name(bound);
      listener_ = std::move(sock);
    }
    ::freeaddrinfo(found);
    if (!listener_) {
      throw std::runtime_error(fmt::format("cannot listen on {}: {}", wanted, problem));
    }
  }

  std::string where() const override { return where_; }

  void poll(std::vector<std::uint8_t> &into) override {
    // The client's last bytes and its leaving first, so a client that
    // follows at once is taken rather than turned away.
    receive(into);
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      Fd sock{::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&peer), &len,
                        SOCK_CLOEXEC | SOCK_NONBLOCK)};
      if (!sock) {
        break;
      }
      if (client_) {
        say_(
            fmt::format("a second client from {} was turned away: one at a time", peer_name(peer)));
        continue;
      }
      const int one = 1;
      ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      client_ = std::move(sock);
      say_(fmt::format("a client connected from {}", peer_name(peer)));
      receive(into);
    }
  }

  bool attached() const override { return static_cast<bool>(client_); }

  std::size_t write(std::span<const std::uint8_t> bytes) override {
    if (!client_ || bytes.empty()) {
      return 0;
    }
    for (;;) {
      const ssize_t put =
          ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put >= 0) {
        return static_cast<std::size_t>(put);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        gone(last_error());
      }
      return 0;
    }
  }

private:
  void receive(std::vector<std::uint8_t> &into) {
    std::string why;
    if (client_ && !drain(client_.get(), true, into, why)) {
      gone(why);
    }
  }
  void gone(const std::string &why) {
    client_ = Fd{};
    say_(why == "closed" ? std::string{"the client closed the connection"}
                         : fmt::format("the connection to the client broke: {}", why));
  }

  Say say_;
  Fd listener_;
  Fd client_;
  std::string where_;
};

} // namespace

std::unique_ptr<SerialEndpoint> open_pty(const std::string &link, SerialEndpoint::Say say) {
  return std::make_unique<Pty>(link, std::move(say));
}

std::unique_ptr<SerialEndpoint> open_tcp(const gdbserver::Address &address,
                                         SerialEndpoint::Say say) {
  return std::make_unique<Tcp>(address, std::move(say));
}

} // namespace scenario
