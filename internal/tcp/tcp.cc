#include "internal/tcp/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/mu/mu.h"

namespace tcp {

using mu::Error;
using mu::Result;

namespace {

constexpr char kErrClosed[] = "use of closed network connection";
constexpr char kErrMissingPort[] = "missing port in address";
constexpr char kErrMissingBracket[] = "missing ']' in address";
constexpr char kErrTooManyColons[] = "too many colons in address";
constexpr char kErrUnexpectedOpen[] = "unexpected '[' in address";
constexpr char kErrUnexpectedClose[] = "unexpected ']' in address";
constexpr char kErrInvalidPort[] = "invalid port";
constexpr char kErrUnknownPort[] = "unknown port";
constexpr char kErrNoSuchHost[] = "no such host";
constexpr char kErrNoSuitableAddress[] = "no suitable address found";

// Keep-alive probes start after this many idle seconds and repeat as often.
constexpr int kKeepAliveSeconds = 15;

// lowerFirst gives a resolver message the lowercase form that follows the
// step in an error text ("Name or service not known" becomes "name or
// service not known").
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// sysCause is a failed system call as it ends an error text: "bind: address
// already in use".
std::string sysCause(const char* call, int errnum) {
  return std::string(call) + ": " + mu::SysError(errnum);
}

Error addrError(const std::string& addr, const char* why) {
  return Error::New("address " + addr + ": " + why);
}

struct HostPort {
  std::string host;
  std::string port;
};

// splitHostPort splits "host:port", "[host]:port" or "[host%zone]:port". The
// host may be empty; a bare IPv6 address without brackets has too many colons.
Result<HostPort> splitHostPort(const std::string& hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string::npos) {
    return {{}, addrError(hp, kErrMissingPort)};
  }
  HostPort out;
  size_t open_from = 0;   // where a stray '[' is searched for
  size_t close_from = 0;  // where a stray ']' is searched for
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string::npos) {
      return {{}, addrError(hp, kErrMissingBracket)};
    }
    if (end + 1 == hp.size()) {
      return {{}, addrError(hp, kErrMissingPort)};
    }
    if (end + 1 != i) {
      return {{}, addrError(hp, hp[end + 1] == ':' ? kErrTooManyColons : kErrMissingPort)};
    }
    out.host = hp.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    out.host = hp.substr(0, i);
    if (out.host.find(':') != std::string::npos) {
      return {{}, addrError(hp, kErrTooManyColons)};
    }
    close_from = i;
  }
  if (hp.find('[', open_from) != std::string::npos) {
    return {{}, addrError(hp, kErrUnexpectedOpen)};
  }
  if (hp.find(']', close_from) != std::string::npos) {
    return {{}, addrError(hp, kErrUnexpectedClose)};
  }
  out.port = hp.substr(i + 1);
  return {std::move(out), {}};
}

// parsePort reads a decimal port (an empty one is 0, a sign is allowed so that
// "-1" is out of range rather than unknown) or looks up a service name.
Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) {
    return {0, {}};
  }
  size_t pos = 0;
  bool negative = false;
  if (port[0] == '+' || port[0] == '-') {
    negative = port[0] == '-';
    pos = 1;
  }
  bool numeric = true;
  uint32_t n = 0;
  for (; pos < port.size(); pos++) {
    const char c = port[pos];
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    if (n <= 0xffff) {  // saturate: anything above 65535 is invalid anyway
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  if (numeric) {
    if ((negative && n != 0) || n > 0xffff) {
      return {0, addrError(port, kErrInvalidPort)};
    }
    return {static_cast<uint16_t>(n), {}};
  }
  servent se;
  servent* found = nullptr;
  std::vector<char> buf(4096);
  const int rc = getservbyname_r(port.c_str(), "tcp", &se, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return {0, Error::New("lookup tcp/" + port + ": " + kErrUnknownPort)};
  }
  return {ntohs(static_cast<uint16_t>(found->s_port)), {}};
}

// SockAddr is a socket address of either family.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

SockAddr ipv4(in_addr a, uint16_t port) {
  SockAddr out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr = a;
  out.len = sizeof(sockaddr_in);
  return out;
}

SockAddr ipv6(const in6_addr& a, uint32_t scope, uint16_t port) {
  SockAddr out;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = a;
  sin6->sin6_scope_id = scope;
  out.len = sizeof(sockaddr_in6);
  return out;
}

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) {
    return "?";
  }
  return buf;
}

in_addr unmapped(const in6_addr& a) {
  in_addr v4;
  memcpy(&v4, &a.s6_addr[12], sizeof v4);
  return v4;
}

// zoneName prints a scope as its interface name, or as a number when no
// interface has that index.
std::string zoneName(uint32_t scope) {
  char name[IF_NAMESIZE];
  if (if_indextoname(scope, name) != nullptr) {
    return name;
  }
  return std::to_string(scope);
}

// formatAddr prints an address as host:port: IPv4 (also when mapped into
// IPv6) in dotted decimal, IPv6 in brackets with its zone.
std::string formatAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return ipv4Text(sin->sin_addr) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::string port = std::to_string(ntohs(sin6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      return ipv4Text(unmapped(sin6->sin6_addr)) + ":" + port;
    }
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) == nullptr) {
      return "?:" + port;
    }
    std::string host = buf;
    if (sin6->sin6_scope_id != 0) {
      host += "%" + zoneName(sin6->sin6_scope_id);
    }
    return "[" + host + "]:" + port;
  }
  return "?";
}

std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  return formatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

std::string remoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  return formatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

// Target is one address to bind or connect to.
struct Target {
  SockAddr addr;
  uint16_t port = 0;
  std::string text;  // as printed in errors; an omitted host prints as ":port"
  bool any = false;  // an omitted or unspecified host: every local address
};

// parseIP reads an IPv4 literal or an IPv6 literal with an optional %zone.
// IPv4-mapped IPv6 literals count as IPv4. It returns false for anything else.
bool parseIP(const std::string& host, uint16_t port, Target* out) {
  out->port = port;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    out->addr = ipv4(a4, port);
    out->text = formatAddr(out->addr.get());
    out->any = a4.s_addr == htonl(INADDR_ANY);
    return true;
  }
  const size_t pct = host.find('%');
  const std::string ip = host.substr(0, pct);
  std::string zone;
  if (pct != std::string::npos) {
    zone = host.substr(pct + 1);
    if (zone.empty()) {
      return false;
    }
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) {
    return false;
  }
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    out->addr = ipv4(unmapped(a6), port);
    out->text = formatAddr(out->addr.get());
    out->any = false;
    return true;
  }
  uint32_t scope = 0;
  if (!zone.empty()) {
    scope = if_nametoindex(zone.c_str());
    if (scope == 0 && zone.find_first_not_of("0123456789") == std::string::npos &&
        zone.size() <= 9) {
      scope = static_cast<uint32_t>(std::stoul(zone));
    }
  }
  out->addr = ipv6(a6, scope, port);
  char buf[INET6_ADDRSTRLEN];
  std::string shown = inet_ntop(AF_INET6, &a6, buf, sizeof buf) != nullptr ? buf : ip;
  if (!zone.empty()) {
    shown += "%" + zone;  // the zone as written, even when it named no interface
  }
  out->text = "[" + shown + "]:" + std::to_string(port);
  out->any = IN6_IS_ADDR_UNSPECIFIED(&a6) && zone.empty();
  return true;
}

// lookupHost resolves a host name into targets in the resolver's order.
Result<std::vector<Target>> lookupHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      why = kErrNoSuchHost;
    } else if (rc == EAI_SYSTEM) {
      why = mu::SysError(errno);
    } else {
      why = lowerFirst(gai_strerror(rc));
    }
    return {{}, Error::New("lookup " + host + ": " + why)};
  }
  std::vector<Target> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Target t;
    t.port = port;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      t.addr = ipv4(sin->sin_addr, port);
      t.any = sin->sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        t.addr = ipv4(unmapped(sin6->sin6_addr), port);
      } else {
        t.addr = ipv6(sin6->sin6_addr, sin6->sin6_scope_id, port);
        t.any = IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
      }
    } else {
      continue;
    }
    t.text = formatAddr(t.addr.get());
    out.push_back(std::move(t));
  }
  freeaddrinfo(res);
  if (out.empty()) {
    return {{}, addrError(host, kErrNoSuitableAddress)};
  }
  return {std::move(out), {}};
}

// resolve turns a "[host]:port" text into the addresses it names. An omitted
// host gives one target on every local address, printed without a host.
Result<std::vector<Target>> resolve(const std::string& hostport) {
  auto [hp, err] = splitHostPort(hostport);
  if (!err.ok()) {
    return {{}, err};
  }
  auto [port, port_err] = parsePort(hp.port);
  if (!port_err.ok()) {
    return {{}, port_err};
  }
  Target t;
  if (hp.host.empty()) {
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    t.addr = ipv4(any, port);
    t.port = port;
    t.text = ":" + std::to_string(port);
    t.any = true;
    return {{std::move(t)}, {}};
  }
  if (parseIP(hp.host, port, &t)) {
    return {{std::move(t)}, {}};
  }
  return lookupHost(hp.host, port);
}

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
  const int fd = fd_.exchange(-1);
  if (fd >= 0) {
    close(fd);
  }
}

void Conn::CloseGracefully(int wait_ms) {
  const int fd = fd_.load();
  if (fd < 0) {
    return;
  }
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  uint8_t discard[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;
    }
    // Another thread may be reading the same socket and take the bytes
    // first, so this read must not wait.
    const ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  Close();
}

Error Conn::opError(const char* op, const std::string& cause) const {
  return Error::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + cause);
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  const int fd = fd_.load();
  if (fd < 0) {
    return {0, opError("read", kErrClosed)};
  }
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      return {static_cast<size_t>(n), {}};
    }
    if (errno != EINTR) {
      return {0, opError("read", sysCause("read", errno))};
    }
  }
}

Error Conn::Write(std::span<const uint8_t> msg, bool more) {
  const int fd = fd_.load();
  if (fd < 0) {
    return opError("write", kErrClosed);
  }
  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!msg.empty()) {
    const ssize_t n = send(fd, msg.data(), msg.size(), flags);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return opError("write", sysCause("write", errno));
    }
    msg = msg.subspan(static_cast<size_t>(n));
  }
  return {};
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
      return {nullptr, Error::New(prefix + sysCause("accept4", errno))};
    }
  }
  SysFail f;
  if (tuneConn(fd, &f) < 0) {
    return {nullptr, Error::New(prefix + sysCause(f.call, f.errnum))};
  }
  return {std::unique_ptr<Conn>(new Conn(fd, formatAddr(reinterpret_cast<sockaddr*>(&peer)))),
          {}};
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
    return {nullptr, Error::New("listen tcp " + t->text + ": " + sysCause(f.call, f.errnum))};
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
      first = Error::New("dial tcp " + t.text + ": " + sysCause(f.call, f.errnum));
    }
  }
  return {nullptr, first};
}

}  // namespace tcp
