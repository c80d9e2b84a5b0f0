// Name lookup and dialing: getaddrinfo on a helper thread, non-blocking connects bounded by a context.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/socket.h"
#include "internal/base/socket_internal.h"

namespace kestle {

using namespace sockets;

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) {
  NetKind k = ParseNetwork(network);
  if (!k.ok) return Fail(fmt::format("lookup {}: unknown network {}", host, network));
  // An IP literal skips the resolver and its helper thread entirely.
  if (auto ip = IPAddr::Parse(host)) {
    if (!FamilyFits(k.family, *ip)) return Fail(fmt::format("lookup {}: no suitable address", host));
    return std::vector<IPAddr>{*ip};
  }
  // Checked after Parse, so the empty host is never handed to getaddrinfo.
  if (host.empty()) return Fail(std::string("lookup: empty host name"));

  struct Lookup {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    int rc GUARDED_BY(mu) = 0;
    std::vector<IPAddr> addrs GUARDED_BY(mu);
  };
  // Shared ownership keeps the state alive for the detached helper thread even after the caller
  // has returned on cancellation.
  auto st = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted; the helper thread finishes on its own if the caller gives up.
  auto resolve = [st, name = std::string(host), family = k.family] {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    std::vector<IPAddr> addrs;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      // The copy is clamped to sockaddr_storage, so an oversized ai_addrlen cannot overrun ss.
      std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
      IPAddr ip = FromSockaddr(ss).ip;
      if (ip.Valid()) addrs.push_back(ip);
    }
    if (res) ::freeaddrinfo(res);
    MutexLock l(st->mu);
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  };
  try {
    std::thread(std::move(resolve)).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("lookup {}: {}", host, e.what()));
  }

  MutexLock l(st->mu);
  // ctx.Wait returns false when the context ends before the helper sets done; the lock is held
  // while done is checked.
  if (!ctx.Wait(l, st->cv, [&]() REQUIRES(st->mu) { return st->done; })) {
    // ErrCanceled stands in when the wait ended but the context reports no error, so the wrapped
    // error always has a cause.
    Error cause = ctx.Err() ? ctx.Err() : ErrCanceled;
    return Fail(Error::Wrap(fmt::format("lookup {}: {}", host, cause.Text()), cause));
  }
  if (st->rc != 0) {
    // The two not-found codes read "no such host"; other codes use gai_strerror with its first
    // letter lowercased so it reads on after "lookup host: ".
    std::string text = st->rc == EAI_NONAME || st->rc == EAI_NODATA ? "no such host" : gai_strerror(st->rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(fmt::format("lookup {}: {}", host, text));
  }
  std::vector<IPAddr> out;
  // Filtering again applies FamilyFits' rules, which for a "6" network also drop IPv4-mapped
  // results.
  for (const IPAddr& ip : st->addrs)
    if (FamilyFits(k.family, ip)) out.push_back(ip);
  if (out.empty()) return Fail(fmt::format("lookup {}: no suitable address", host));
  return out;
}

// The socket turns writable when the non-blocking connect ends; SO_ERROR then gives its outcome,
// and on success both addresses are read again because construction saw no peer yet.
Error SocketConn::FinishConnect() {
  WaiterOp op(*w_, kWrite);
  if (op.Err()) return op.Err();
  if (Error e = w_->Wait(POLLOUT, kWrite)) return e;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(w_->fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) return SystemError("connect", soerr);
  local_ = SockName(w_->fd());
  remote_ = PeerName(w_->fd());
  return {};
}

Result<std::unique_ptr<SocketConn>> DialSocket(const Context& ctx, std::string_view network, std::string_view address) {
  NetKind k = ParseNetwork(network);
  // The "ip" networks serve lookups only and cannot be dialed.
  if (!k.ok || network.starts_with("ip")) return Fail(fmt::format("dial {}: unknown network {}", network, network));
  auto fail = [&](const Error& cause) -> Result<std::unique_ptr<SocketConn>> {
    return Fail(WrapOp("dial", network, address, cause));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = PortOf(network, hp->second);
  if (!port) return fail(port.error());
  if (ctx.Err()) return fail(ctx.Err());
  auto ips = LookupIP(ctx, network, hp->first);
  if (!ips) return fail(ips.error());

  Error first;
  for (const IPAddr& candidate : *ips) {
    if (ctx.Err()) return fail(ctx.Err());
    IPAddr ip = candidate.Unmap();
    int family = ip.Is4() ? AF_INET : AF_INET6;
    AddrPort to{ip, *port};
    std::string target = to.String();
    int err = 0;
    int fd = NewSocket(family, k.stream, err);
    if (fd < 0) return fail(SystemError("socket", err));
    sockaddr_storage ss;
    socklen_t len = 0;
    // The family was chosen from the address itself, so the conversion cannot fail here.
    ToSockaddr(to, family, ss, len);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // errno is saved at once, before close or any other call can overwrite it.
    err = errno;
    if (rc != 0 && err != EINPROGRESS) {
      ::close(fd);
      // Only the first failure is kept: with two addresses both refused, the returned error names
      // the first target.
      if (!first) first = WrapOp("dial", network, target, SystemError("connect", err));
      continue;
    }
    auto adopted = SocketConn::Adopt(fd, k.stream, family, ctx.Time());
    // A failure to wrap the descriptor ends the whole dial rather than moving to the next address.
    if (!adopted) return fail(adopted.error());
    std::unique_ptr<SocketConn> c = std::move(*adopted);
    // A non-zero rc here can only be EINPROGRESS: the connect is still under way and must be
    // waited for.
    if (rc != 0) {
      Error e;
      std::atomic<bool> closed = false;
      {
        // Cancellation closes the half-made socket, which ends the wait; so does the context's deadline,
        // as the connect's.
        SocketConn* raw = c.get();
        // If the token is already stopped the callback runs at once; leaving the block destroys
        // the hook, after which the callback is no longer running, so `closed` is settled when
        // read below.
        std::stop_callback hook(ctx.Token(), [raw, &closed] {
          closed = true;
          raw->Close();
        });
        // The context's deadline bounds the connect as a write deadline; it is cleared afterwards
        // so the returned connection starts with no deadline.
        c->SetWriteDeadline(ctx.Deadline());
        e = c->FinishConnect();
        c->SetWriteDeadline(std::nullopt);
      }
      // The hook may also have fired just after the connect completed: the socket is gone then too.
      if (e || closed) {
        // When the context has ended its error wins and no further address is tried.
        if (Error ce = ctx.Err()) return Fail(WrapOp("dial", network, target, ce));
        if (!first) first = WrapOp("dial", network, target, e);
        continue;
      }
    }
    if (k.stream) {
      // TCP_NODELAY sends small writes at once; a failure to set it is ignored.
      int one = 1;
      ::setsockopt(c->w_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
  }
  // Reached only when every address failed to connect; `first` holds the earliest of those
  // failures.
  return Fail(first);
}

Result<ConnPtr> SystemDialer::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  auto c = DialSocket(ctx, network, address);
  if (!c) return Fail(c.error());
  return ConnPtr(std::move(*c));
}

}  // namespace kestle
