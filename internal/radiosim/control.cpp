/*
 * Serves the simulator's control socket. Start binds a Unix stream socket at path_, removing any
 * old file there first, and runs acceptLoop on thread_. acceptLoop polls every 100 ms, starts one
 * jthread per client that runs serveClient, and removes clients whose done flag is set. The
 * destructor stops and joins the accept thread, which stops and joins every client, and only then
 * closes and unlinks the socket.
 */
#include "internal/radiosim/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/json.h"

namespace radiosim {

ControlServer::~ControlServer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

std::string ControlServer::Start() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path together with its terminating NUL.
  if (path_.size() >= sizeof addr.sun_path) return "control socket path too long";
  std::strcpy(addr.sun_path, path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path_.c_str());
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0)
    return std::string("control socket: ") + std::strerror(errno);
  thread_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  return "";
}

void ControlServer::acceptLoop(std::stop_token st) {
  // Client threads are joined, never detached, so none outlives the handler's owner.
  while (!st.stop_requested()) {
    // done is set only after serveClient returns, so removing an entry joins a thread that has
    // already finished its work.
    clients_.remove_if([](Client& c) { return c.done->load(); });
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice a stop request even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    clients_.push_back({std::jthread([this, fd, done](std::stop_token cst) {
                          serveClient(cst, fd);
                          done->store(true);
                        }),
                        done});
  }
  clients_.clear();  // requests stop and joins each
}

void ControlServer::serveClient(std::stop_token st, int fd) {
  std::string buf;
  char chunk[4096];
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    // Interrupted polls retry; any other poll error, end of input or read error ends this client.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // buf keeps a partial line across reads, and lines are answered in order; with "a\nb"
    // buffered, "a" is answered and "b" waits for its newline.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      nlohmann::ordered_json reply;
      // Parsing without exceptions gives a discarded value for bad JSON, which gets the same error
      // reply as valid JSON that is not an object.
      auto req = nlohmann::json::parse(line, nullptr, false);
      if (req.is_discarded() || !req.is_object()) {
        reply["error"] = "request is not a JSON object";
      } else {
        try {
          reply = handler_(req);
        } catch (const std::exception& e) {  // a wrongly typed field in a test's request
          reply = {{"error", e.what()}};
        }
      }
      std::string out = kestle::JSONLine(reply);
      // A failed write ends this client.
      if (::write(fd, out.data(), out.size()) < 0) break;
    }
  }
  ::close(fd);
}

}  // namespace radiosim
