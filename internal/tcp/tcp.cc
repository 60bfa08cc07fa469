#include "internal/tcp/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/mu/error.h"
#include "internal/tcp/addr.h"

namespace tcp {

using mu::Error;
using mu::Result;

namespace {

constexpr char kErrClosed[] = "use of closed network connection";

// Keep-alive probes start after this many idle seconds and repeat as often.
constexpr int kKeepAliveSeconds = 15;

// SysFail names the system call that failed and why.
struct SysFail {
  const char* call = "";
  int errnum = 0;
  bool v6only = false;  // the socket refused to take IPv4 peers
};

int fail(SysFail* f, const char* call, int fd) {
  f->call = call;
  f->errnum = errno;
  if (fd >= 0) {
    close(fd);
  }
  return -1;
}

// listenOn opens a listening socket bound to sa. With dual_stack, sa is an
// IPv6 address and the socket also takes IPv4 peers. It returns the socket,
// or -1 with the failed call in f.
int listenOn(const SockAddr& sa, bool dual_stack, SysFail* f) {
  const int fd = socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return fail(f, "socket", -1);
  }
  if (dual_stack) {
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      f->v6only = true;
      return fail(f, "setsockopt", fd);
    }
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(f, "setsockopt", fd);
  }
  if (bind(fd, sa.get(), sa.len) != 0) {
    return fail(f, "bind", fd);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    return fail(f, "listen", fd);
  }
  return fd;
}

// tuneConn sets the options of every established connection: small writes
// leave at once, and keep-alive probes notice a peer that vanished.
int tuneConn(int fd, SysFail* f) {
  const int on = 1;
  const int secs = kKeepAliveSeconds;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return fail(f, "setsockopt", fd);
  }
  return fd;
}

// connectTo opens a connection to sa. It returns the socket, or -1 with the
// failed call in f.
int connectTo(const SockAddr& sa, SysFail* f) {
  const int fd = socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return fail(f, "socket", -1);
  }
  if (connect(fd, sa.get(), sa.len) != 0) {
    if (errno != EINTR) {
      return fail(f, "connect", fd);
    }
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) {
        return fail(f, "poll", fd);
      }
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return fail(f, "getsockopt", fd);
    }
    if (so_error != 0) {
      errno = so_error;
      return fail(f, "connect", fd);
    }
  }
  return tuneConn(fd, f);
}

}  // namespace

Conn::Conn(int fd) : fd_(fd), local_(localAddr(fd)), remote_(remoteAddr(fd)) {}

Conn::Conn(int fd, std::string remote)
    : fd_(fd), local_(localAddr(fd)), remote_(std::move(remote)) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void Conn::CloseWrite() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_WR);
  }
}

Result<size_t> Conn::Discard() {
  const int fd = fd_;
  if (fd < 0) {
    return {0, opError("read", kErrClosed)};
  }
  uint8_t discard[16384];
  for (;;) {
    const ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n >= 0) {
      return {static_cast<size_t>(n), {}};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {kNothingYet, {}};
    }
    if (errno != EINTR) {
      return {0, opError("read", mu::SysErr("read", errno).text())};
    }
  }
}

Error Conn::opError(const char* op, const std::string& cause) const {
  return Error::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + cause);
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  const int fd = fd_;
  if (fd < 0) {
    return {0, opError("read", kErrClosed)};
  }
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      return {static_cast<size_t>(n), {}};
    }
    if (errno != EINTR) {
      return {0, opError("read", mu::SysErr("read", errno).text())};
    }
  }
}

Result<size_t> Conn::send(std::span<const uint8_t> msg, int flags) {
  const int fd = fd_;
  if (fd < 0) {
    return {0, opError("write", kErrClosed)};
  }
  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
  flags |= MSG_NOSIGNAL;
  size_t sent = 0;
  while (sent < msg.size()) {
    const ssize_t n = ::send(fd, msg.data() + sent, msg.size() - sent, flags);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Only a send with MSG_DONTWAIT finds the socket full.
      if (errno == EAGAIN) {
        break;
      }
      return {0, opError("write", mu::SysErr("write", errno).text())};
    }
    sent += static_cast<size_t>(n);
  }
  return {sent, {}};
}

Error Conn::Write(std::span<const uint8_t> msg, bool more) {
  return send(msg, more ? MSG_MORE : 0).err;
}

Result<size_t> Conn::TryWrite(std::span<const uint8_t> msg, bool more) {
  return send(msg, MSG_DONTWAIT | (more ? MSG_MORE : 0));
}

Listener::Listener(int fd) : fd_(fd), addr_(localAddr(fd)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  const std::string prefix = "accept tcp " + addr_ + ": ";
  if (fd_ < 0) {
    return {nullptr, Error::New(prefix + kErrClosed)};
  }
  sockaddr_storage peer{};
  int fd = -1;
  for (;;) {
    socklen_t len = sizeof peer;
    fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      break;
    }
    // Interrupted waits and peers that gave up while queued are not failures
    // of the listener.
    if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
      return {nullptr, mu::SysErr(prefix + "accept4", errno)};
    }
  }
  SysFail f;
  if (tuneConn(fd, &f) < 0) {
    return {nullptr, mu::SysErr(prefix + f.call, f.errnum)};
  }
  return {std::unique_ptr<Conn>(new Conn(fd, formatAddr(reinterpret_cast<sockaddr*>(&peer)))), {}};
}

Result<std::unique_ptr<Listener>> Listen(const std::string& hostport) {
  // An empty address is ":": all addresses and a free port.
  auto [targets, err] = resolve(hostport.empty() ? ":" : hostport);
  if (!err.ok()) {
    return {nullptr, Error::New("listen tcp: " + err.text())};
  }
  // A name may resolve to both families; IPv4 is preferred.
  const Target* t = &targets.front();
  for (const Target& c : targets) {
    if (c.addr.family() == AF_INET) {
      t = &c;
      break;
    }
  }
  SysFail f;
  int fd = -1;
  if (t->any) {
    // One IPv6 socket on all addresses takes IPv4 peers too; without IPv6 the
    // listener falls back to IPv4 alone.
    fd = listenOn(ipv6(in6addr_any, 0, t->port), true, &f);
    if (fd < 0 && (f.v6only || f.errnum == EAFNOSUPPORT || f.errnum == EPROTONOSUPPORT)) {
      in_addr any{};
      any.s_addr = htonl(INADDR_ANY);
      f = SysFail{};
      fd = listenOn(ipv4(any, t->port), false, &f);
    }
  } else {
    fd = listenOn(t->addr, false, &f);
  }
  if (fd < 0) {
    return {nullptr, mu::SysErr("listen tcp " + t->text + ": " + f.call, f.errnum)};
  }
  return {std::make_unique<Listener>(fd), {}};
}

Result<std::unique_ptr<Conn>> Dial(const std::string& hostport) {
  auto [targets, err] = resolve(hostport);
  if (!err.ok()) {
    return {nullptr, Error::New("dial tcp: " + err.text())};
  }
  // Each address is tried in turn; the first failure is the one reported.
  Error first;
  for (Target& t : targets) {
    if (t.any && t.addr.family() == AF_INET) {
      // An omitted host or 0.0.0.0 means this machine.
      reinterpret_cast<sockaddr_in*>(&t.addr.ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    SysFail f;
    const int fd = connectTo(t.addr, &f);
    if (fd >= 0) {
      return {std::unique_ptr<Conn>(new Conn(fd, formatAddr(t.addr.get()))), {}};
    }
    if (first.ok()) {
      first = mu::SysErr("dial tcp " + t.text + ": " + f.call, f.errnum);
    }
  }
  return {nullptr, first};
}

}  // namespace tcp
