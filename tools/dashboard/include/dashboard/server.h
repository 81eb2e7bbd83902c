// The dashboard's web server: the page from memory, the recording as a
// download, and a WebSocket that carries commands in and state out. It
// listens on 127.0.0.1 only and serves a request only when its Host names
// that address (or localhost) and the port it listens on; a WebSocket
// upgrade also needs an Origin of the page itself. Other pages open in the
// same browser, and names rebound to 127.0.0.1, are refused with a 403 and a
// line in the log.
#pragma once

#include "dashboard/session.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>

namespace dashboard {

class Server {
public:
  // Binds 127.0.0.1:`port` (0: any free port); throws when it cannot.
  // `log` hears refusals and broken connections; the server does not own
  // the session.
  Server(unsigned short port, Session &session, std::ostream &log);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  unsigned short port() const;
  // Serves until stop(), SIGINT or SIGTERM, or until `limit` of wall time
  // has passed (zero: no limit); on the calling thread.
  void run(std::chrono::milliseconds limit = {});
  // Any thread.
  void stop();
  // Sends a message to every open page. Any thread.
  void broadcast(const std::string &message);

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace dashboard
