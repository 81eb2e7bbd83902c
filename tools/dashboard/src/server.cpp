// Boost.Beast over Boost.Asio, one thread: HTTP for the page and the
// download, a WebSocket for the rest.
#include "dashboard/server.h"

#include "dashboard/assets.h"
#include "dashboard/commands.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <ostream>
#include <set>

namespace dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A page that reads slower than the board talks loses state messages, not
// the server its memory.
constexpr std::size_t kMaxQueuedOut = 256;
// Beast closes a connection whose message passes this; below it, a message
// too long for a command is answered with an error instead.
constexpr std::size_t kMaxFrame = 64 * 1024;

std::string error_json(const std::string &message) {
  return nlohmann::json{{"type", "error"}, {"message", message}}.dump();
}

} // namespace

class WsSession;

// The state that the connections share. The sessions hold plain references to it, and their
// handlers run on the thread inside run(), which is why pages_ has no lock.
class Server::Impl {
public:
  Impl(unsigned short port, Session &session, std::ostream &log)
      : session_(session), log_(log),
        acceptor_(ioc_, tcp::endpoint{asio::ip::address_v4::loopback(), port}) {
    // Read back from the socket because `port` may be 0. The names below are built from it, so
    // this has to come first.
    port_ = acceptor_.local_endpoint().port();
    // Matched as whole strings, port included: on port 8080 a Host of "localhost:8080" is accepted
    // and "localhost:9000" is not.
    hosts_ = {fmt::format("127.0.0.1:{}", port_), fmt::format("localhost:{}", port_)};
    origins_ = {fmt::format("http://127.0.0.1:{}", port_),
                fmt::format("http://localhost:{}", port_)};
  }

  void accept();
  void broadcast(std::shared_ptr<const std::string> message);

  Session &session_;
  std::ostream &log_;
  // Declared before the acceptor, which is constructed from it and must be destroyed before it.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::set<std::string, std::less<>> hosts_;
  std::set<std::string, std::less<>> origins_;
  // Holds a reference to each open page from its handshake until close().
  std::set<std::shared_ptr<WsSession>> pages_;
};

// One open page: its commands in, the session's messages out, one write at a
// time as the WebSocket requires.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
  WsSession(Server::Impl &server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

  void start(http::request<http::string_body> request) {
    // Turns on Beast's own timeouts for the handshake and for idle connections. They take over
    // from the HTTP deadline, which was switched off before the socket was handed on.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxFrame);
    // The upgrade request was already read by the HTTP session, so it is passed in rather than
    // read from the socket. The captured pointer keeps this object alive until the handler has
    // run, as in the other handlers here.
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Registering and greeting happen in one handler, so no broadcast can slip in between and
      // "hello" is the first message the page gets.
      self->server_.pages_.insert(self);
      self->greet();
      self->read();
    });
  }

  // `backlog`: the greeting's history, which is bounded already and must
  // not be cut by the limit on live messages.
  void send(std::shared_ptr<const std::string> message, bool backlog = false) {
    // When the queue is full, the new message is the one dropped; those already waiting keep their
    // place. The message being written counts towards the limit.
    if (out_.size() >= kMaxQueuedOut && !backlog) return;
    out_.push_back(std::move(message));
    // A size of 1 means nothing was being written, so this call starts the chain. Otherwise the
    // write in progress picks the message up when it completes.
    if (out_.size() == 1) write();
  }

private:
  void greet() {
    send(std::make_shared<const std::string>(
        nlohmann::json{{"type", "hello"}, {"port", server_.port_}}.dump()));
    // The view as it was: the recent state, so a reopened page resumes.
    for (auto &m : server_.session_.history())
      send(std::make_shared<const std::string>(std::move(m)), true);
  }

  void read() {
    // The next read starts only after handle() returns, so one page's commands reach the session
    // in the order they were sent.
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->handle();
      self->read();
    });
  }

  void handle() {
    std::string text = beast::buffers_to_string(in_.data());
    // async_read appends to the buffer, so without this the next message would be joined to the
    // end of this one.
    in_.consume(in_.size());
    if (!ws_.got_text()) {
      send(std::make_shared<const std::string>(error_json("expected a text message")));
      return;
    }
    auto result = read_command(text);
    if (auto *err = std::get_if<CommandError>(&result)) {
      send(std::make_shared<const std::string>(error_json(err->message)));
      return;
    }
    // A false result means the command queue was full and this command is lost.
    if (server_.session_.post(std::get<Command>(std::move(result)))) return;
    // A flood is told about once, with how much of it was lost, not once
    // for every message it held.
    ++dropped_;
    auto now = std::chrono::steady_clock::now();
    // At most one report every 250 ms, while dropped_ keeps counting. If 100 commands are lost
    // within 50 ms, the first report says 1, and the next loss after the interval reports 101.
    if (now - last_drop_report_ < std::chrono::milliseconds(250)) return;
    last_drop_report_ = now;
    send(std::make_shared<const std::string>(error_json(fmt::format(
        "the board is behind on commands: {} dropped so far from this page", dropped_))));
  }

  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->close();
                        return;
                      }
                      // Removing the sent message and starting the next write from here keeps the
                      // messages in order and the writes one at a time.
                      self->out_.pop_front();
                      if (!self->out_.empty()) self->write();
                    });
  }

  void close() {
    out_.clear();
    // Gives up only the reference in pages_; handlers still pending hold their own. Erasing twice
    // does no harm, which matters because a failed read and a failed write both come here.
    server_.pages_.erase(shared_from_this());
  }

  Server::Impl &server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> out_;
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
};

// One HTTP connection: requests in turn until it closes or asks for a
// WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(Server::Impl &server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void read() {
    // A parser handles a single message, so each request gets a new one. buffer_ stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    // A request over either limit ends the read with an error, and the connection is dropped
    // without a reply.
    parser_->header_limit(8 * 1024);
    parser_->body_limit(8 * 1024);
    // Restarted for each request. The deadline stays in force after the read, so it covers writing
    // the response as well.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return; // closed, timed out or not HTTP
                       self->handle(self->parser_->release());
                     });
  }

private:
  void refuse(const http::request<http::string_body> &req, const std::string &why) {
    std::string peer;
    beast::error_code ec;
    // The error_code form is used because the peer may already be gone; the log line then leaves
    // out the address instead of an exception being thrown.
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer = fmt::format(" from {}:{}", ep.address().to_string(), ep.port());
    fmt::print(server_.log_, "dashboard: refused {} {}{}: {}\n", std::string(req.method_string()),
               std::string(req.target()), peer, why);
    server_.log_.flush();
    respond(req, http::status::forbidden, "text/plain; charset=utf-8",
            "Forbidden: this dashboard answers only its own page on 127.0.0.1.\n");
  }

  void handle(http::request<http::string_body> req) {
    std::string host(req[http::field::host]);
    // Comes before any routing, so it covers the page, the download and the WebSocket alike. A
    // missing Host reads as empty, which is not in the set.
    if (!server_.hosts_.contains(host)) {
      refuse(req, fmt::format("Host '{}' is not 127.0.0.1:{}", host, server_.port_));
      return;
    }
    std::string target(req.target());
    // "/session.scn?pins=1" splits into "/session.scn" and "pins=1". Without a '?' find() returns
    // npos, so the path is the whole target and the query is empty.
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.size() > path.size() ? target.substr(path.size() + 1) : "";

    if (path == "/ws") {
      std::string origin(req[http::field::origin]);
      // A client that sends no Origin is refused too, because the empty string is not in the set.
      if (!server_.origins_.contains(origin)) {
        refuse(req, fmt::format("Origin '{}' is not this page's", origin));
        return;
      }
      if (!websocket::is_upgrade(req)) {
        respond(req, http::status::bad_request, "text/plain; charset=utf-8",
                "expected a WebSocket upgrade\n");
        return;
      }
      // Otherwise the 30 seconds set for the request would also run against the WebSocket.
      stream_.expires_never();
      // The socket now belongs to the new session. No further read is started here, so this HTTP
      // session ends when its handler returns.
      std::make_shared<WsSession>(server_, stream_.release_socket())->start(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      respond(req, http::status::method_not_allowed, "text/plain; charset=utf-8",
              "only GET is served here\n");
      return;
    }
    if (path == "/session.scn") {
      // Only this exact query asks for pins; any other gives the plain recording.
      bool pins = query == "pins=1";
      respond(req, http::status::ok, "text/plain; charset=utf-8", server_.session_.recording(pins),
              pins ? "session-pinned.scn" : "session.scn");
      return;
    }
    auto asset = find_asset(path);
    if (!asset) {
      respond(req, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
      return;
    }
    respond(req, http::status::ok, asset->content_type, std::string(asset->body));
  }

  // Sends one response and decides what follows. A non-empty `download` makes the browser save the
  // body under that name.
  void respond(const http::request<http::string_body> &req, http::status status,
               std::string_view type, std::string body, std::string_view download = {}) {
    // Shared because async_write only refers to the message; the handler's copy keeps it alive
    // until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::server, "vboard-dashboard");
    res->set(http::field::content_type, std::string(type));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    // The WebSocket addresses are listed by name because not every browser lets 'self' cover the
    // ws scheme.
    res->set("Content-Security-Policy",
             fmt::format("default-src 'self'; connect-src 'self' ws://127.0.0.1:{0} "
                         "ws://localhost:{0}; img-src 'self' data:; frame-ancestors 'none'",
                         server_.port_));
    if (!download.empty())
      res->set(http::field::content_disposition,
               fmt::format("attachment; filename=\"{}\"", download));
    bool head = req.method() == http::verb::head;
    // Only a 200 keeps the connection open; refusals and errors close it after the reply.
    res->keep_alive(req.keep_alive() && status == http::status::ok);
    res->body() = head ? std::string{} : std::move(body);
    // Derives the length header from the body, so it has to follow the line that sets it.
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          beast::error_code ignored;
                          // Closes only the sending side, which tells the client that the response
                          // is complete. With no new read pending, the session is then released.
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  Server::Impl &server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void Server::Impl::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    // Aborted means the acceptor was closed or cancelled, so the loop ends. After any other error
    // it keeps accepting, and one failed connection does not stop the server.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<HttpSession>(*this, std::move(socket))->read();
    accept();
  });
}

void Server::Impl::broadcast(std::shared_ptr<const std::string> message) {
  // send() only queues or starts an asynchronous write, whose handler runs later, so no page can
  // be erased from the set during this loop.
  for (const auto &page : pages_)
    page->send(message);
}

Server::Server(unsigned short port, Session &session, std::ostream &log)
    : impl_(std::make_unique<Impl>(port, session, log)) {
  // Only registers the first accept; connections are not handled until run() drives the context.
  impl_->accept();
}

// Defined here, where Impl is complete, because the unique_ptr has to be able to delete it.
Server::~Server() = default;

unsigned short Server::port() const { return impl_->port_; }

void Server::run(std::chrono::milliseconds limit) {
  // A local object, so the two signals are caught only while run() is active.
  asio::signal_set signals(impl_->ioc_, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  asio::steady_timer timer(impl_->ioc_);
  if (limit.count() > 0) {
    timer.expires_after(limit);
    timer.async_wait([this](beast::error_code ec) {
      if (!ec) {
        fmt::print(impl_->log_, "dashboard: stopping after the time it was given\n");
        stop();
      }
    });
  }
  // The accept that is always pending keeps this from running out of work, so it returns only
  // after stop().
  impl_->ioc_.run();
}

// Handlers not yet run are left where they are. A stop() that comes before run() still counts: the
// context stays stopped and run() returns at once.
void Server::stop() { impl_->ioc_.stop(); }

void Server::broadcast(const std::string &message) {
  auto shared = std::make_shared<const std::string>(message);
  // Handing the message to the server's thread keeps pages_ on that thread alone. One copy of the
  // text is shared by all the pages, and the raw pointer is enough because the posted handler sits
  // in a context that Impl itself owns.
  asio::post(impl_->ioc_, [impl = impl_.get(), shared] { impl->broadcast(shared); });
}

} // namespace dashboard
