/*
 * Tests httpServer end to end over real loopback sockets. Each test builds a Running server,
 * writes raw HTTP/1.1 bytes through Dial and Send, and collects the whole reply stream with
 * ReadAll until the server closes or a deadline passes. Echo supplies a handler pair: one answers
 * from the request line, the other from the received body. Replies therefore show which handler
 * ran and how much body it got. The tests cover pipelined keep-alive, body and header limits,
 * shutdown of idle and busy connections, request contexts, listen errors and connection admission.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/control/httpserver.h"

using namespace kestle;
using namespace kestle::control;
using namespace std::chrono_literals;

namespace {

// A server on a kernel-chosen loopback port, serving on its own task.
struct Running {
  httpServer server;
  std::thread serving;
  Error served;
  explicit Running(httpLimits limits, httpHandlers h) : server(limits, std::move(h), {{"X-Test", "yes"}}) {
    // Port 0 lets the kernel pick a free port, and Port() reads it back through Addr(), so tests
    // never contend for a fixed port.
    EXPECT_FALSE(server.Listen({IPAddr::V4(127, 0, 0, 1), 0}));
    // Serve's result lands in served, which tests read only after joining serving.
    serving = std::thread([this] { served = server.Serve(); });
  }
  // Shutdown comes before join because join waits on the Serve call. Tests that already joined
  // serving swap in a no-op thread so this join still has a joinable thread.
  ~Running() {
    server.Shutdown(1s);
    serving.join();
  }
  uint16_t Port() { return server.Addr().port; }
};

// Returning false for POST /body passes the request to the second handler, which replies "got
// <size>:<first 8 bytes>". For example, a 20-byte body cut at 10 shows as "got 10:01234567".
httpHandlers Echo() {
  return {[](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "POST" && req.path == "/body") return false;
            res.set_content(req.method + " " + req.path, "text/plain");
            return true;
          },
          [](const httplib::Request&, const std::string& body, httplib::Response& res) {
            res.set_content("got " + std::to_string(body.size()) + ":" + body.substr(0, 8), "text/plain");
          }};
}

// A failed connect is recorded as a test failure, but the descriptor is still returned.
int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void Send(int fd, std::string_view s) {
  // MSG_NOSIGNAL turns a send on a closed connection into an error return instead of a SIGPIPE
  // that would end the test process.
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Everything the server sends until it closes the connection (or `limit` passes).
std::string ReadAll(int fd, Duration limit = 20s) {
  std::string out;
  TimePoint end = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is recomputed every round so the whole read shares one deadline. The
    // "<timeout>" marker keeps an unfinished stream from equalling any expected reply, such as the
    // "" an immediate close gives.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) return out + "<timeout>";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero from recv is the server closing, the normal end of the stream.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

TEST(HTTPServer, KeepAliveHeadOrBodyDefaultHeadersAndCutBodies) {
  httpLimits limits;
  limits.bodyLimit = 10;
  Running r(limits, Echo());
  int fd = Dial(r.Port());
  // The third POST has no Content-Length, so the body handler sees 0 bytes. The fourth sends 20
  // bytes against the 10-byte limit.
  Send(fd,
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
       "POST /body HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij"
       "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = ReadAll(fd);
  close(fd);
  // The header given to the server's constructor must appear on replies.
  EXPECT_NE(all.find("X-Test: yes"), std::string::npos);
  EXPECT_NE(all.find("GET /a"), std::string::npos);
  EXPECT_NE(all.find("got 5:hello"), std::string::npos);
  EXPECT_NE(all.find("got 0:"), std::string::npos);
  // The body is cut at the limit and the connection ends after that reply: the next request is never
  // read from the rest of the body.
  EXPECT_NE(all.find("got 10:01234567"), std::string::npos);
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
  EXPECT_EQ(all.find("/never"), std::string::npos);
  EXPECT_EQ(all.find("Keep-Alive"), std::string::npos);
}

// A single 300-byte header exceeds maxHeaderBytes of 200 and must get a 400.
TEST(HTTPServer, HeaderSizeAndHeaderTimeLimits) {
  httpLimits limits;
  limits.readHeader = 300ms;
  limits.maxHeaderBytes = 200;
  Running r(limits, Echo());

  int big = Dial(r.Port());
  Send(big, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n");
  std::string reply = ReadAll(big);
  close(big);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;

  // Headers trickled in one byte at a time never finish within the header limit.
  int slow = Dial(r.Port());
  TimePoint start = Clock::now();
  std::atomic<bool> stop = false;
  // The request line and headers are 33 bytes, after which 'a' keeps extending X-Slow, up to 100
  // bytes at 50 ms each, about 5 s. Each byte arrives well within 300 ms of the previous one, so
  // only a limit counted from the first byte can end this before 4 s.
  std::thread trickle([&] {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t i = 0; !stop && i < 100; ++i) {
      if (send(slow, i < req.size() ? &req[i] : "a", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string cut = ReadAll(slow);
  Duration took = Clock::now() - start;
  stop = true;
  trickle.join();
  close(slow);
  // Any outcome but a 200 passes; the request must simply never be served.
  EXPECT_EQ(cut.find("200"), std::string::npos) << cut;
  EXPECT_LT(took, 4s) << "the header limit counts from the start, not per read";
}

// idle never sends a request, while busy is held inside the /slow handler until release; Shutdown
// is called while it is held.
TEST(HTTPServer, ShutdownEndsIdleConnectionsAndLetsARequestFinish) {
  std::atomic<bool> inHandler = false, release = false;
  httpHandlers h{[&](const httplib::Request& req, httplib::Response& res) {
                   if (req.path == "/slow") {
                     inHandler = true;
                     while (!release) std::this_thread::sleep_for(5ms);
                   }
                   res.set_content("done", "text/plain");
                   return true;
                 },
                 nullptr};
  auto r = std::make_unique<Running>(httpLimits{}, h);
  int idle = Dial(r->Port());
  int busy = Dial(r->Port());
  Send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!inHandler) std::this_thread::sleep_for(5ms);
  r->server.Shutdown(10s);
  // An empty string rather than "<timeout>" means the server closed idle before ReadAll's 20 s
  // deadline.
  EXPECT_EQ(ReadAll(idle), "") << "an idle connection is closed at once";
  release = true;
  std::string reply = ReadAll(busy);
  EXPECT_NE(reply.find("done"), std::string::npos) << reply;
  r->serving.join();
  // Serve is expected to return no error when it ends through Shutdown.
  EXPECT_FALSE(r->served);
  close(idle);
  close(busy);
  // serving was joined above, so a no-op thread gives the Running destructor something joinable.
  r->serving = std::thread([] {});
}

TEST(HTTPServer, RequestContextEndsWhenTheClientGoesAway) {
  std::atomic<bool> ended = false, started = false;
  // The handler waits up to 10 s on its own request's context. Closing the client mid-wait must
  // end that context, which shows as ended being true.
  httpHandlers h{[&](const httplib::Request&, httplib::Response& res) {
                   Context ctx = httpServer::RequestContext();
                   started = true;
                   ended = ctx.WaitUntil(Clock::now() + 10s);
                   res.set_content("x", "text/plain");
                   return true;
                 },
                 nullptr};
  Running r(httpLimits{}, h);
  int fd = Dial(r.Port());
  Send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  close(fd);
  // The 20 s grace period outlasts the handler's 10 s wait.
  r.server.Shutdown(20s);
  r.serving.join();
  EXPECT_TRUE(ended);
  r.serving = std::thread([] {});
}

// b must fail to bind a's address, with an error naming the address, then the step, then the
// system error.
TEST(HTTPServer, ListenRefusalsNameTheAddress) {
  httpServer a({}, Echo(), {});
  ASSERT_FALSE(a.Listen({IPAddr::V4(127, 0, 0, 1), 0}));
  httpServer b({}, Echo(), {});
  Error e = b.Listen(a.Addr());
  EXPECT_EQ(TextOf(e), "listen tcp " + a.Addr().String() + ": bind: address already in use");
}

TEST(HTTPServer, AdmissionSeesTheEndsAndRefusesBeforeReading) {
  std::mutex mu;
  std::vector<std::pair<AddrPort, AddrPort>> seen;
  httpHandlers h = Echo();
  // admit receives the server-side address first and the client's second. Counting calls refuses
  // the first connection and admits the second.
  h.admit = [&](const AddrPort& local, const AddrPort& peer) {
    std::lock_guard l(mu);
    seen.emplace_back(local, peer);
    return seen.size() == 2;  // the second connection only
  };
  Running r({}, h);
  // Builds the pair admit should have seen for a client socket: the server's loopback address and
  // port, then the client's ephemeral port from getsockname.
  auto ends = [&](int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    IPAddr lo = IPAddr::V4(127, 0, 0, 1);
    return std::pair{AddrPort{lo, r.Port()}, AddrPort{lo, ntohs(a.sin_port)}};
  };

  // Refused: the whole reply comes without a request sent, and the connection ends.
  int refused = Dial(r.Port());
  // Content-Length 10 is the nine letters of forbidden plus its newline.
  EXPECT_EQ(ReadAll(refused),
            "HTTP/1.1 403 Forbidden\r\nX-Test: yes\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\nforbidden\n");
  int admitted = Dial(r.Port());
  // Connection: close lets ReadAll end at the server's close instead of at its deadline.
  Send(admitted, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = ReadAll(admitted);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("GET /a")) << reply;
  std::lock_guard l(mu);
  // The comparison pins both the order of admit calls and the order of their arguments.
  EXPECT_EQ(seen, (std::vector{ends(refused), ends(admitted)}));
  close(refused);
  close(admitted);
}
