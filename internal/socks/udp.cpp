#include "internal/socks/udp.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/task.h"

namespace kestle::socks {

namespace {

const Error errUDPHeader("invalid SOCKS UDP request header");
const Error errUDPPort("SOCKS UDP request with port 0");
const Error errShortDatagram("unexpected EOF");

constexpr size_t kDatagramBuffer = 65535;

bool sameIP(const IPAddr& a, const IPAddr& b) { return a.Unmap() == b.Unmap(); }

}  // namespace

Result<udpRequest> readUDPRequest(ByteView d) {
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return Fail(errUDPHeader);
  size_t off = 3;
  auto dst = readDestination([&](std::span<uint8_t> out) -> Error {
    if (d.size() - off < out.size()) return errShortDatagram;
    std::memcpy(out.data(), d.data() + off, out.size());
    off += out.size();
    return {};
  });
  if (!dst) return Fail(dst.error());
  if (dst->port == 0) return Fail(errUDPPort);
  return udpRequest{std::move(*dst), d.subspan(off)};
}

namespace {

// Setup: checks who may send, opens the relay socket `local` next to the control connection and
// tells the client where it is. Nothing when the association cannot start; its reply is then sent.
std::unique_ptr<SocketConn> openRelay(Conn& control, const destination& requested) {
  const AddrPort remote = control.RemoteAddr();
  if (!remote.ip.Valid()) {  // not a TCP peer
    reply(control, kReplyGeneralFailure);
    return nullptr;
  }
  // The request names where the client will send from: only that host (or "any") is allowed.
  auto want = IPAddr::Parse(requested.host);
  if (!want || (!want->Unmap().IsUnspecified() && !sameIP(*want, remote.ip))) {
    reply(control, kReplyNotAllowed);
    return nullptr;
  }
  auto opened = ListenUDP("udp", AddrPort{control.LocalAddr().ip.Unmap(), 0}.String());
  if (!opened) {
    reply(control, kReplyGeneralFailure);
    return nullptr;
  }
  std::unique_ptr<SocketConn> local = std::move(*opened);
  if (reply(control, kReplySucceeded, local->LocalAddr())) return nullptr;
  return local;
}

// One running association: the receive loop on the caller's task, a watcher of the control
// connection, and one reader task per flow. `mu` guards `flows` only and is never held across a
// dial, read or write.
class association {
 public:
  association(const Server& s, const Context& sctx, Conn& control, std::unique_ptr<SocketConn> local,
              uint16_t requested_port)
      : association(s, Context::WithCancel(sctx), control, std::move(local), requested_port) {}

  // Runs until the control connection ends, the server context ends or `local` fails, then ends
  // the association.
  void run() {
    // The association lives as long as its control connection: the watcher ends it with the stream.
    watching_ = Go(watcher_, [this] {
      std::array<uint8_t, 512> discard;
      while (control_.Read(discard)) {
      }
      cancel_();
    });
    if (!watching_) cancel_();
    std::vector<uint8_t> buf(kDatagramBuffer);
    for (;;) {
      auto got = local_->ReadFrom(buf);
      if (!got) break;
      const auto& [n, src] = *got;
      auto req = admit(src, ByteView(buf.data(), n));
      if (!req) continue;
      std::shared_ptr<Conn> flow = flowFor(req->dst.String());
      if (!flow) continue;
      flow->SetDeadline(deadlineAfter(s_.UDPIdle, ctx_.Time()));
      if (!flow->Write(req->payload)) flow->Close();  // its reader then ends and removes it
    }
    end();
  }

 private:
  association(const Server& s, std::pair<Context, Context::CancelFunc> scope, Conn& control,
              std::unique_ptr<SocketConn> local, uint16_t requested_port)
      : s_(s),
        control_(control),
        local_(std::move(local)),
        remote_(control.RemoteAddr().ip),
        maxPayload_(static_cast<size_t>(s.MaxUDPPayload)),
        ctx_(std::move(scope.first)),
        cancel_(std::move(scope.second)) {
    closeLocal_.emplace(ctx_.Token(), std::function<void()>([this] { local_->Close(); }));
    if (requested_port != 0) client_ = AddrPort{remote_.Unmap(), requested_port};
  }

  // The request of a client datagram, or nothing when it is dropped: from another IP than the
  // control connection's, from another address than the pinned client, malformed, or too long. The
  // first datagram taken pins the client when the request did not.
  std::optional<udpRequest> admit(const AddrPort& src, ByteView datagram) {
    if (!sameIP(src.ip, remote_)) return std::nullopt;
    if (client_ && (src.port != client_->port || !sameIP(src.ip, client_->ip))) return std::nullopt;
    auto req = readUDPRequest(datagram);
    if (!req || req->payload.size() > maxPayload_) return std::nullopt;
    if (!client_) client_ = AddrPort{src.ip.Unmap(), src.port};
    return std::move(*req);
  }

  // The open flow for `key`, or a newly dialed one with its reader started; nothing when the flow
  // limit is reached or the dial fails (the datagram is dropped; the next one dials again).
  std::shared_ptr<Conn> flowFor(const std::string& key) {
    size_t open = 0;
    {
      MutexLock l(mu_);
      if (auto it = flows_.find(key); it != flows_.end()) return it->second;
      open = flows_.size();
    }
    if (open >= static_cast<size_t>(s_.MaxUDPFlows)) return nullptr;
    Result<ConnPtr> dialed;
    {
      auto [dctx, release] = Context::WithDeadline(ctx_, deadlineAfter(s_.Timeout, ctx_.Time()));
      dialed = s_.Dialer->DialContext(dctx, "udp", key);
      release();
    }
    if (!dialed) return nullptr;
    std::shared_ptr<Conn> flow(std::move(*dialed));
    flow->SetDeadline(deadlineAfter(s_.UDPIdle, ctx_.Time()));
    {
      MutexLock l(mu_);
      flows_[key] = flow;
    }
    wg_->Add();
    // The group is shared: the reader's last touch, Done, may come after run() has returned.
    if (!Go([this, wg = wg_, key, flow, to = *client_]() mutable {
          readFlow(key, std::move(flow), to);
          wg->Done();
        })) {
      flow->Close();
      MutexLock l(mu_);
      flows_.erase(key);
      wg_->Done();
      return nullptr;
    }
    return flow;
  }

  // A flow's reader: relays its datagrams to the client under the reply header until the flow is
  // idle, closed or the client cannot be reached, then closes it and removes it if still stored.
  void readFlow(const std::string& key, std::shared_ptr<Conn> flow, AddrPort replyTo) {
    Bytes out = {0, 0, 0};
    Bytes addr = encodeAddress(flow->RemoteAddr());
    out.insert(out.end(), addr.begin(), addr.end());
    const size_t header = out.size();
    out.resize(header + kDatagramBuffer);
    for (;;) {
      auto n = flow->Read(std::span<uint8_t>(out).subspan(header));
      if (!n) break;
      if (*n > maxPayload_) continue;
      flow->SetDeadline(deadlineAfter(s_.UDPIdle, ctx_.Time()));
      if (!local_->WriteTo(ByteView(out.data(), header + *n), replyTo)) break;
    }
    flow->Close();
    MutexLock l(mu_);
    auto it = flows_.find(key);
    if (it != flows_.end() && it->second == flow) flows_.erase(it);
  }

  // Flows first (their readers write to local), then the control connection and its watcher.
  void end() {
    cancel_();
    {
      MutexLock l(mu_);
      for (auto& [key, flow] : flows_) flow->Close();
    }
    wg_->Wait();
    control_.Close();
    if (watching_) watcher_.join();
    closeLocal_.reset();
    cancel_();
    local_->Close();
  }

  const Server& s_;
  Conn& control_;
  std::unique_ptr<SocketConn> local_;
  const IPAddr remote_;
  const size_t maxPayload_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::optional<std::stop_callback<std::function<void()>>> closeLocal_;
  std::thread watcher_;
  bool watching_ = false;
  std::optional<AddrPort> client_;  // the pinned client address
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> flows_ GUARDED_BY(mu_);
  std::shared_ptr<TaskGroup> wg_ = std::make_shared<TaskGroup>();
};

}  // namespace

void Server::associate(const Context& sctx, Conn& control, const destination& requested) const {
  auto local = openRelay(control, requested);
  if (!local) return;
  control.SetDeadline(std::nullopt);
  association(*this, sctx, control, std::move(local), requested.port).run();
}

}  // namespace kestle::socks
