// An HTTP/1.1 server on cpp-httplib with the limits of the control service: the request headers must
// arrive within `readHeader` and stay within `maxHeaderBytes`, the whole request within `read`, and
// the reply must be written within `write` of the end of the headers. A connection waits at most
// `read` for its next request. cpp-httplib parses and writes HTTP; this layer owns the connections
// (one task each), the deadlines, the request context and graceful shutdown.
//
// Admission: `admit`, when set, sees the two ends of every accepted connection before anything is read
// from it; a connection it refuses gets a 403 "forbidden" with the server's headers and is closed.
//
// Handling: `head` sees every request once its headers are read. It answers it (returns true), or asks
// for the body (returns false); then `body` is called with at most `bodyLimit` bytes of the body (a
// longer body is cut there). A request whose body is left unread ends its connection after the reply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace kestle::control {

struct httpLimits {
  Duration readHeader = std::chrono::seconds(5);
  Duration read = std::chrono::seconds(30);
  Duration write = std::chrono::seconds(35);
  size_t maxHeaderBytes = 8192;
  size_t bodyLimit = 65536;
};

struct httpHandlers {
  std::function<bool(const httplib::Request&, httplib::Response&)> head;
  std::function<void(const httplib::Request&, const std::string& body, httplib::Response&)> body;
  std::function<bool(const AddrPort& local, const AddrPort& peer)> admit;
};

class httpServer {
 public:
  // `headers` are set on every reply, also on the library's own error replies.
  httpServer(httpLimits limits, httpHandlers handlers, httplib::Headers headers);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Listens with TCP on `addr`: "listen tcp ADDR: bind: address already in use" and the like.
  Error Listen(const AddrPort& addr);
  // The address listened on (its port is the kernel's choice when 0 was asked for).
  AddrPort Addr() const;
  // Serves until Shutdown; no error then, otherwise the serving error.
  Error Serve();
  // Stops accepting and ends idle connections at once; requests in progress get `grace` to finish,
  // then their connections are closed and their contexts cancelled. Returns at once; Serve returns
  // when every connection has ended.
  void Shutdown(Duration grace);

  // Inside a handler: the context of the request, which ends when its client goes away or the
  // server gives up on it.
  static Context RequestContext();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace kestle::control
