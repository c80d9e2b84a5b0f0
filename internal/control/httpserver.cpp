/*
 * Runs the control service's HTTP/1.1 server by subclassing cpp-httplib's server so that every
 * accepted socket goes to serveConnection, which calls `admit` and then loops `process_request`
 * over a stream that enforces the deadlines and the header size limit. Each connection runs on its
 * own detached thread, counted in `active` under `mu`, and the library's task-queue shutdown waits
 * for that count to reach zero. Shutdown raises `stopEvent` to end idle connections, stops
 * accepting, and starts `graceTimer`, which waits for the connections or the grace deadline, then
 * raises `forceEvent` and cancels `base`. The thread-local `current` lets library callbacks and
 * RequestContext find the connection served on their thread.
 */
#include "internal/control/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.h"

namespace kestle::control {

namespace {

// Any family other than AF_INET is read as sockaddr_in6.
AddrPort SockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return {IPAddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(&a.sin_addr), 4)), ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  return {IPAddr::FromBytes(ByteView(reinterpret_cast<const uint8_t*>(&a.sin6_addr), 16)), ntohs(a.sin6_port)};
}

// If the name cannot be read, the result is an empty AddrPort, and `admit` sees that empty value.
AddrPort Name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
  if (r != 0) return {};
  return SockAddr(ss);
}

// An eventfd that, once raised, stays readable.
struct latch {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~latch() {
    if (fd >= 0) close(fd);
  }
  // Nothing ever reads the counter, so after the first write the eventfd stays readable, and
  // further raises leave it readable.
  void Raise() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

// Rounds up so that poll cannot wake just before the deadline and spin; for example, 1.2 ms left
// gives 2. The clamp keeps the value in an int, so a deadline two minutes away waits 60 s and
// WaitFor loops.
int Millis(TimePoint deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Waits until `fd` shows `events`, `stop` is raised, or `deadline` passes; true for the first.
bool WaitFor(int fd, short events, int stop, TimePoint deadline) {
  // The stop descriptor is checked before `fd`, so a raised stop wins even when data is also
  // ready.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    int n = poll(p, 2, Millis(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

// One client connection, owned by its task.
struct connection {
  int fd;
  Context parent;         // the server's: ends when the grace period is over
  bool first = true;      // no request finished yet
  bool anyByte = false;   // a byte of the current request was read
  bool inHeaders = true;  // the headers of the current request are being read
  size_t headerBytes = 0;
  bool closeAfter = false;  // end the connection after this reply
  // `idleDeadline` bounds the wait for a request's first byte. The header and read deadlines are
  // set when that byte arrives, and `writeDeadline` is reset when the headers end.
  TimePoint start, idleDeadline, headerDeadline, readDeadline, writeDeadline;
  // `buf[off:]` holds received bytes not yet handed to the library.
  std::string buf;
  size_t off = 0;

  // The request context with its watcher, made when a handler asks for it.
  std::optional<Context> ctx;
  Context::CancelFunc cancel;
  std::thread watcher;
  std::unique_ptr<latch> requestDone;
};

namespace {
// Points at the connection on the serving thread's stack while serveConnection runs, and is null
// on any other thread.
thread_local connection* current = nullptr;
}

struct httpServer::impl {
  // cpp-httplib's server with our connection handling in place of its own.
  class server final : public httplib::Server {
   public:
    explicit server(impl& owner) : owner_(owner) {}
    using httplib::Server::svr_sock_;

   private:
    // Replaces the library's own per-socket loop, so each accepted socket is served with this
    // file's deadlines.
    bool process_and_close_socket(socket_t sock) override { return owner_.serveConnection(*this, sock); }
    friend struct impl;
    impl& owner_;
  };

  // One task per connection; shutdown waits for all of them.
  class tasks final : public httplib::TaskQueue {
   public:
    explicit tasks(impl& owner) : owner_(owner) {}
    // `active` is raised before the thread exists, so a shutdown cannot see zero between the
    // accept and the start of the task.
    void enqueue(std::function<void()> fn) override {
      {
        MutexLock l(owner_.mu);
        ++owner_.active;
      }
      auto run = [this, fn = std::move(fn)] {
        fn();
        MutexLock l(owner_.mu);
        if (--owner_.active == 0) owner_.cv.notify_all();
      };
      try {
        std::thread(run).detach();
      } catch (const std::system_error&) {
        // Serving inline blocks the accept loop until this connection ends.
        run();  // no thread to give: serve it here
      }
    }
    void shutdown() override {
      MutexLock l(owner_.mu);
      owner_.cv.wait(l, [&]() REQUIRES(owner_.mu) { return owner_.active == 0; });
    }

   private:
    impl& owner_;
  };

  // `refusal` is built from `headers` in the initializer list, before the body below moves them
  // into the library.
  impl(httpLimits l, httpHandlers h, httplib::Headers headers)
      : limits(l), handlers(std::move(h)), refusal(Refusal(headers)), svr(*this) {
    svr.set_default_headers(std::move(headers));
    // The library asks for its queue when serving starts. If Shutdown ran before that, `serving`
    // was still false and it could not stop the server, so the stop happens here.
    svr.new_task_queue = [this]() -> httplib::TaskQueue* {
      bool stopNow;
      {
        MutexLock lk(mu);
        serving = true;
        stopNow = stopping;
      }
      if (stopNow) svr.stop();
      return new tasks(*this);
    };
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (handlers.head(req, res)) {
        // An answered request's body is still in the stream and would be read as the next request,
        // so the connection ends after the reply.
        if (HasBody(req)) current->closeAfter = true;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string body;
      if (HasBody(req)) {
        bool cut = false;
        // For example, with a bodyLimit of 65536, 65000 bytes kept and a 1000-byte chunk, `room`
        // is 536. Those 536 bytes are appended, `cut` is set, and returning false stops the
        // reading.
        bool ok = reader([&](const char* d, size_t n) {
          size_t room = limits.bodyLimit - body.size();
          body.append(d, std::min(n, room));
          if (n >= room) cut = true;
          return !cut;
        });
        // Body bytes left unread make the stream position unknown, so the connection must close.
        if (cut || !ok) current->closeAfter = true;
      }
      handlers.body(req, body, res);
    });
    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.headers.erase("Keep-Alive");
      // `current` can be null here, so it is checked before `closeAfter` is read.
      if (current != nullptr && current->closeAfter) {
        res.headers.erase("Connection");
        res.set_header("Connection", "close");
      }
    });
  }

  // A request without Content-Length and Transfer-Encoding has no body (cpp-httplib would read one to
  // the end of the connection).
  static bool HasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    // A Content-Length of "0" means no body, while any other value or any Transfer-Encoding counts
    // as one.
    return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
  }

  // The whole reply to a connection that `admit` refused.
  static std::string Refusal(const httplib::Headers& headers) {
    const std::string_view body = "forbidden\n";
    std::string out = "HTTP/1.1 403 Forbidden\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out +
           fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       body.size(), body);
  }

  class stream;
  bool serveConnection(server& s, int fd);
  void endRequestContext(connection& c);
  void joinGraceTimer();

  httpLimits limits;
  httpHandlers handlers;
  const std::string refusal;
  server svr;
  latch stopEvent;   // raised when shutdown begins: idle connections end
  latch forceEvent;  // raised when the grace period is over: every connection ends
  // The parent of every request context. The grace timer cancels it when the grace period is over.
  std::pair<Context, Context::CancelFunc> base = Context::WithCancel(Context::Background());

  Mutex mu;
  CondVar cv;
  int active GUARDED_BY(mu) = 0;  // connection tasks
  // Set once the library has asked for its task queue, meaning the accept loop is running.
  bool serving GUARDED_BY(mu) = false;
  // Set once by Shutdown and never cleared.
  bool stopping GUARDED_BY(mu) = false;
  std::thread graceTimer GUARDED_BY(mu);  // from Shutdown: ends the grace period
};

// The connection's socket with the request's deadlines and the header size limit.
class httpServer::impl::stream final : public httplib::Stream {
 public:
  stream(impl& s, connection& c) : s_(s), c_(c) {}

  // Buffered bytes count as readable without waiting on the socket.
  bool is_readable() const override { return c_.off < c_.buf.size() || waitRead(); }
  // Only `forceEvent` aborts a write, so replies in progress can finish during the grace period.
  bool is_writable() const override { return WaitFor(c_.fd, POLLOUT, s_.forceEvent.fd, c_.writeDeadline); }

  // The buffer is refilled only when it is empty. MSG_DONTWAIT is safe because waitRead has
  // already seen the socket ready; 0 (peer closed) and errors go straight back to the library.
  ssize_t read(char* ptr, size_t size) override {
    if (c_.off == c_.buf.size()) {
      if (!waitRead()) return -1;
      char tmp[4096];
      ssize_t n = recv(c_.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n <= 0) return n;
      c_.buf.assign(tmp, static_cast<size_t>(n));
      c_.off = 0;
    }
    // For the first request the clocks run from the connection's start, so a slow first byte uses
    // up header time. With readHeader at 5 s and the first byte at 3 s, 2 s remain. Later requests
    // count from their own first byte.
    if (!c_.anyByte) {
      c_.anyByte = true;
      TimePoint t0 = c_.first ? c_.start : Clock::now();
      c_.headerDeadline = t0 + s_.limits.readHeader;
      c_.readDeadline = t0 + s_.limits.read;
    }
    size_t n = std::min(size, c_.buf.size() - c_.off);
    if (c_.inHeaders) {
      // A read that would push the header bytes past maxHeaderBytes fails whole. For example, with
      // 8000 bytes counted, a 300-byte read against 8192 returns -1.
      if (c_.headerBytes + n > s_.limits.maxHeaderBytes) return -1;
      c_.headerBytes += n;
    }
    std::memcpy(ptr, c_.buf.data() + c_.off, n);
    c_.off += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN and EINTR report 0 bytes written rather than an error.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddrPort a = Name(c_.fd, true);
    // Unmap shows IPv4-mapped IPv6 peers in IPv4 form.
    ip = a.ip.Unmap().String();
    port = a.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddrPort a = Name(c_.fd, false);
    ip = a.ip.Unmap().String();
    port = a.port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // Before the first byte of a request the connection is idle and shutdown ends it; after it, only the
  // end of the grace period does.
  bool waitRead() const {
    if (!c_.anyByte) return WaitFor(c_.fd, POLLIN, s_.stopEvent.fd, c_.idleDeadline);
    // While headers are being read, the earlier of the two deadlines applies.
    TimePoint d = c_.inHeaders ? std::min(c_.headerDeadline, c_.readDeadline) : c_.readDeadline;
    return WaitFor(c_.fd, POLLIN, s_.forceEvent.fd, d);
  }

  impl& s_;
  connection& c_;
};

bool httpServer::impl::serveConnection(server& s, int fd) {
  // Keeps the socket from being inherited across exec.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (handlers.admit && !handlers.admit(Name(fd, false), Name(fd, true))) {
    // Nothing of the request is read. A fresh connection's send buffer takes the reply whole.
    [[maybe_unused]] ssize_t n = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // `shutdown` ends the connection for the peer before the descriptor is released.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return true;
  }
  // Request contexts made on this connection derive from `base`, so the grace timer can cancel
  // them.
  connection c{fd, base.first};
  c.start = Clock::now();
  // `c` lives in this frame, so `current` is valid only until it is cleared below.
  current = &c;
  stream strm(*this, c);
  for (;;) {
    TimePoint now = Clock::now();
    if (c.first) c.start = now;
    c.anyByte = false;
    c.inHeaders = true;
    c.headerBytes = 0;
    c.closeAfter = false;
    // The first request must start within readHeader and later keep-alive requests within read;
    // with the defaults that is 5 s and 30 s.
    c.idleDeadline = now + (c.first ? limits.readHeader : limits.read);
    // A provisional deadline for error replies sent before the headers end. The callback below
    // restarts it, so a reply always gets the full `write` from the end of the headers.
    c.writeDeadline = now + limits.write;
    bool closed = false;
    bool stopNow;
    {
      MutexLock l(mu);
      // Once shutdown has begun, the library is told to close after this request, and the loop
      // ends.
      stopNow = stopping;
    }
    // The library calls this once the request's headers are parsed.
    bool ok = s.process_request(strm, stopNow, closed, [&](httplib::Request&) {
      c.inHeaders = false;
      c.writeDeadline = Clock::now() + limits.write;
    });
    // Runs after every request, so no watcher thread or live request context outlives its request.
    endRequestContext(c);
    // A request whose headers never completed leaves the stream at an unknown place.
    if (!ok || closed || c.closeAfter || stopNow || c.inHeaders) break;
    c.first = false;
  }
  current = nullptr;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return true;
}

// The watcher must exit and be joined before `requestDone` is destroyed, because it polls that
// descriptor. The context is cancelled afterwards so that anything still holding it sees it end.
void httpServer::impl::endRequestContext(connection& c) {
  if (!c.ctx) return;
  c.requestDone->Raise();
  c.watcher.join();
  c.cancel();
  c.ctx.reset();
  c.cancel = nullptr;
  c.requestDone.reset();
}

httpServer::httpServer(httpLimits limits, httpHandlers handlers, httplib::Headers headers)
    : impl_(std::make_unique<impl>(limits, std::move(handlers), std::move(headers))) {}

// Zero grace makes the timer raise `forceEvent` and cancel at once. The timer is joined even if an
// earlier Shutdown started it, and the exchange keeps the listening socket from being closed
// twice.
httpServer::~httpServer() {
  Shutdown(Duration::zero());
  impl_->joinGraceTimer();
  int fd = impl_->svr.svr_sock_.exchange(INVALID_SOCKET);
  if (fd >= 0) close(fd);
}

// Calling this again replaces the listening socket and closes the old one.
Error httpServer::Listen(const AddrPort& addr) {
  std::string where = "listen tcp " + addr.String();
  IPAddr ip = addr.ip;
  int family = ip.Is4() ? AF_INET : AF_INET6;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Wrap(where + ": socket: " + SystemError(errno).Text(), SystemError(errno));
  int one = 1;
  // Lets the port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(addr.port);
    auto b = ip.As4();
    std::memcpy(&a.sin_addr, b.data(), 4);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(addr.port);
    std::memcpy(&a.sin6_addr, ip.As16().data(), 16);
    len = sizeof a;
  }
  auto fail = [&](std::string_view op) {
    // errno is saved before `close`, which could overwrite it.
    int code = errno;
    close(fd);
    Error cause = SystemError(code);
    return Error::Wrap(fmt::format("{}: {}: {}", where, op, cause.Text()), cause);
  };
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  if (listen(fd, SOMAXCONN) != 0) return fail("listen");
  int old = impl_->svr.svr_sock_.exchange(fd);
  if (old >= 0) close(old);
  return {};
}

AddrPort httpServer::Addr() const {
  int fd = impl_->svr.svr_sock_;
  return fd >= 0 ? Name(fd, false) : AddrPort{};
}

// The grace timer is joined before returning, so `forceEvent` and the cancel of `base` have
// happened by then. An accept loop that failed after Shutdown still counts as a clean end.
Error httpServer::Serve() {
  if (impl_->svr.svr_sock_ == INVALID_SOCKET) return Error("http: server is not listening");
  bool ok = impl_->svr.listen_after_bind();
  impl_->joinGraceTimer();
  bool stopped;
  {
    MutexLock l(impl_->mu);
    stopped = impl_->stopping;
  }
  if (ok || stopped) return {};
  return Error("http: accepting connections failed");
}

// Only the first call acts. The timer waits on the same condition variable the tasks signal when
// `active` reaches zero, so with a 5 s grace period and connections done at 2 s, it raises
// `forceEvent` and cancels at 2 s. The timer holds `s` by reference and is joined by Serve or the
// destructor.
void httpServer::Shutdown(Duration grace) {
  impl& s = *impl_;
  bool running;
  {
    MutexLock l(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    running = s.serving;
    s.graceTimer = std::thread([&s, deadline = Clock::now() + grace] {
      {
        MutexLock l(s.mu);
        s.cv.wait_until(l, deadline, [&]() REQUIRES(s.mu) { return s.active == 0; });
      }
      s.forceEvent.Raise();
      s.base.second();
    });
  }
  s.stopEvent.Raise();
  // If serving has not started, new_task_queue stops the server when it does.
  if (running) s.svr.stop();
}

// The thread is taken out under the lock but joined outside it, because the timer needs `mu` to
// finish; joining while holding `mu` would deadlock.
void httpServer::impl::joinGraceTimer() {
  std::thread t;
  {
    MutexLock l(mu);
    t = std::move(graceTimer);
  }
  if (t.joinable()) t.join();
}

// Built lazily, at most once per request; a thread not serving a connection gets Background.
Context httpServer::RequestContext() {
  connection* c = current;
  if (c == nullptr) return Context::Background();
  if (!c->ctx) {
    auto [ctx, cancel] = Context::WithCancel(c->parent);
    c->ctx = ctx;
    c->cancel = cancel;
    c->requestDone = std::make_unique<latch>();
    int fd = c->fd, done = c->requestDone->fd;
    c->watcher = std::thread([fd, done, cancel] {
      for (;;) {
        // POLLRDHUP reports that the peer closed or shut down its sending side, which cancels the
        // request.
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {done, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // When `requestDone` is raised the watcher exits without cancelling; endRequestContext
        // cancels the context itself.
        if (n < 0 || p[1].revents != 0) return;
        if (p[0].revents != 0) {
          cancel();
          return;
        }
      }
    });
  }
  return *c->ctx;
}

}  // namespace kestle::control
