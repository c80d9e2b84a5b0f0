#include "internal/socks/udp.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

void Server::associate(const Context& sctx, Conn& control, const destination& requested) const {
  const AddrPort remote = control.RemoteAddr();
  if (!remote.ip.Valid()) {  // not a TCP peer
    reply(control, kReplyGeneralFailure);
    return;
  }
  const AddrPort localTCP = control.LocalAddr();
  // The request names where the client will send from: only that host (or "any") is allowed.
  auto want = IPAddr::Parse(requested.host);
  if (!want || (!want->Unmap().IsUnspecified() && !sameIP(*want, remote.ip))) {
    reply(control, kReplyNotAllowed);
    return;
  }
  auto opened = ListenUDP("udp", AddrPort{localTCP.ip.Unmap(), 0}.String());
  if (!opened) {
    reply(control, kReplyGeneralFailure);
    return;
  }
  std::unique_ptr<SocketConn> local = std::move(*opened);
  if (reply(control, kReplySucceeded, local->LocalAddr())) return;
  control.SetDeadline(std::nullopt);

  auto [actx, cancel] = Context::WithCancel(sctx);
  std::optional<std::stop_callback<std::function<void()>>> closeLocal;
  closeLocal.emplace(actx.Token(), std::function<void()>([&local] { local->Close(); }));

  // The association lives as long as its control connection: the watcher ends it with the stream.
  std::thread watcher;
  bool watching = Go(watcher, [&control, cancel] {
    std::array<uint8_t, 512> discard;
    while (control.Read(discard)) {
    }
    cancel();
  });
  if (!watching) cancel();

  std::optional<AddrPort> client;
  if (requested.port != 0) client = AddrPort{remote.ip.Unmap(), requested.port};

  std::mutex mu;  // guards flows only; never held across a dial, read or write
  std::map<std::string, std::shared_ptr<Conn>> flows;
  auto wg = std::make_shared<TaskGroup>();
  const size_t maxPayload = static_cast<size_t>(MaxUDPPayload);

  auto flowReader = [&, wg](std::string key, std::shared_ptr<Conn> flow, AddrPort replyTo) {
    Bytes out = {0, 0, 0};
    Bytes addr = encodeAddress(flow->RemoteAddr());
    out.insert(out.end(), addr.begin(), addr.end());
    const size_t header = out.size();
    out.resize(header + kDatagramBuffer);
    for (;;) {
      auto n = flow->Read(std::span<uint8_t>(out).subspan(header));
      if (!n) break;
      if (*n > maxPayload) continue;
      flow->SetDeadline(deadlineAfter(UDPIdle));
      if (!local->WriteTo(ByteView(out.data(), header + *n), replyTo)) break;
    }
    flow->Close();
    {
      std::lock_guard l(mu);
      auto it = flows.find(key);
      if (it != flows.end() && it->second == flow) flows.erase(it);
    }
    flow.reset();
    wg->Done();
  };

  std::vector<uint8_t> buf(kDatagramBuffer);
  for (;;) {
    auto got = local->ReadFrom(buf);
    if (!got) break;
    const auto& [n, src] = *got;
    if (!sameIP(src.ip, remote.ip)) continue;
    if (client && (src.port != client->port || !sameIP(src.ip, client->ip))) continue;
    auto req = readUDPRequest(ByteView(buf.data(), n));
    if (!req) continue;
    if (req->payload.size() > maxPayload) continue;
    if (!client) client = AddrPort{src.ip.Unmap(), src.port};

    std::string key = req->dst.String();
    std::shared_ptr<Conn> flow;
    size_t open = 0;
    {
      std::lock_guard l(mu);
      if (auto it = flows.find(key); it != flows.end()) flow = it->second;
      open = flows.size();
    }
    if (!flow) {
      if (open >= static_cast<size_t>(MaxUDPFlows)) continue;
      Result<ConnPtr> dialed;
      {
        auto [dctx, release] = Context::WithDeadline(actx, deadlineAfter(Timeout));
        dialed = Dialer->DialContext(dctx, "udp", key);
        release();
      }
      if (!dialed) continue;
      flow = std::shared_ptr<Conn>(std::move(*dialed));
      flow->SetDeadline(deadlineAfter(UDPIdle));
      {
        std::lock_guard l(mu);
        flows[key] = flow;
      }
      wg->Add();
      if (!Go([flowReader, key, flow, to = *client]() mutable { flowReader(key, std::move(flow), to); })) {
        flow->Close();
        std::lock_guard l(mu);
        flows.erase(key);
        wg->Done();
        continue;
      }
    }
    flow->SetDeadline(deadlineAfter(UDPIdle));
    if (!flow->Write(req->payload)) flow->Close();  // its reader then ends and removes it
  }

  // Ending: flows first (their readers write to local), then the control connection and its watcher.
  cancel();
  {
    std::lock_guard l(mu);
    for (auto& [key, flow] : flows) flow->Close();
  }
  wg->Wait();
  control.Close();
  if (watching) watcher.join();
  closeLocal.reset();
  cancel();
  local->Close();
}

}  // namespace kestle::socks
