/*
 * Turns "[host]:port" text into socket addresses ready to bind or connect, and turns socket
 * addresses back into text. resolve drives the parsing: it splits the text, settles the port, then
 * takes the first of three routes that fits, namely an omitted host, an IP literal or a name
 * lookup. Each route builds its addresses through ipv4 or ipv6, which take the port in host byte
 * order. IPv4-mapped IPv6 addresses are reduced to plain IPv4 both when read and when printed. No
 * state is kept between calls, and failures come back as the Error half of a Result.
 */
#include "internal/tcp/addr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/mu/text.h"

namespace tcp {

using mu::Error;
using mu::Result;

namespace {

constexpr char kErrMissingPort[] = "missing port in address";
constexpr char kErrMissingBracket[] = "missing ']' in address";
constexpr char kErrTooManyColons[] = "too many colons in address";
constexpr char kErrUnexpectedOpen[] = "unexpected '[' in address";
constexpr char kErrUnexpectedClose[] = "unexpected ']' in address";
constexpr char kErrInvalidPort[] = "invalid port";
constexpr char kErrUnknownPort[] = "unknown port";
constexpr char kErrNoSuchHost[] = "no such host";
constexpr char kErrNoSuitableAddress[] = "no suitable address found";

Error addrError(const std::string& addr, const char* why) {
  return Error::New("address " + addr + ": " + why);
}

// The port is still text here: it may be empty, a number or a service name, and parsePort decides
// which.
struct HostPort {
  std::string host;
  std::string port;
};

// splitHostPort splits "host:port", "[host]:port" or "[host%zone]:port". The
// host may be empty; a bare IPv6 address without brackets has too many colons.
Result<HostPort> splitHostPort(const std::string& hp) {
  // The last colon is the separator: in "[::1]:80" that is index 5, past the colons of the
  // address.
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
    // In "[::1]" the last colon lies inside the brackets, so this must be ruled out before i is
    // compared with the bracket's position.
    if (end + 1 == hp.size()) {
      return {{}, addrError(hp, kErrMissingPort)};
    }
    // The separator must follow the bracket directly. "[::1]:80:90" has ']' at 4 but its last
    // colon at 8, and the colon at 5 makes it too many colons; "[::1]x:80" counts as a missing
    // port.
    if (end + 1 != i) {
      return {{}, addrError(hp, hp[end + 1] == ':' ? kErrTooManyColons : kErrMissingPort)};
    }
    out.host = hp.substr(1, end - 1);
    // Both searches skip the brackets already matched, so only a second '[' or ']' is reported as
    // stray.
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
      // One non-digit makes the whole text a service name, so "80a" is looked up rather than
      // refused as a number.
      numeric = false;
      break;
    }
    // The check comes before the multiplication, so n peaks at 65535 * 10 + 9 = 655359 and cannot
    // wrap, however many digits follow. "70000" reaches 70000 and is refused below.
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
  // A name that is not found gives rc 0 with a null result, so both must be checked. An entry too
  // big for buf gives a nonzero rc and also reads as unknown.
  if (rc != 0 || found == nullptr) {
    return {0, Error::New("lookup tcp/" + port + ": " + kErrUnknownPort)};
  }
  return {ntohs(static_cast<uint16_t>(found->s_port)), {}};
}

}  // namespace

// The remaining bytes of the storage are zero from SockAddr's initializer. len is the size of the
// IPv4 structure, not of the storage, because bind and connect are given it as the address length.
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

namespace {

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) {
    return "?";
  }
  return buf;
}

// The IPv4 address is the last 4 of the 16 bytes, already in network order, so they are copied
// unchanged. Callers first check that the address is IPv4-mapped.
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

}  // namespace

// The family field selects the cast, so sa must point to a complete structure of the family it
// claims. Any other family prints as "?".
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
      host += '%';
      host += zoneName(sin6->sin6_scope_id);
    }
    return "[" + host + "]:" + port;
  }
  return "?";
}

namespace {

// sockAddr formats what get (getsockname or getpeername) says of fd.
std::string sockAddr(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // An unconnected or closed socket yields an empty text rather than an error, so callers cannot
    // learn the reason from the result.
    return "";
  }
  return formatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace

std::string localAddr(int fd) { return sockAddr(fd, getsockname); }

std::string remoteAddr(int fd) { return sockAddr(fd, getpeername); }

namespace {

// parseIP reads an IPv4 literal or an IPv6 literal with an optional %zone.
// IPv4-mapped IPv6 literals count as IPv4. It returns false for anything else.
bool parseIP(const std::string& host, uint16_t port, Target* out) {
  // out may be partly filled when this returns false; resolve then discards it, as lookupHost
  // builds its own targets.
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
    // "fe80::1%" is not taken as a literal, so resolve goes on to treat it as a host name.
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
    // Interface names win over numbers. At most 9 digits are read, so the value stays within
    // 999999999, which fits uint32_t and cannot make stoul throw. A zone that matches neither way
    // leaves the scope at 0.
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
  // Listen replaces an "any" target with a fresh address of scope 0, which would lose a zone;
  // "::%eth0" is therefore bound as written.
  out->any = IN6_IS_ADDR_UNSPECIFIED(&a6) && zone.empty();
  return true;
}

// lookupHost resolves a host name into targets in the resolver's order.
Result<std::vector<Target>> lookupHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, giving
  // duplicate targets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      why = kErrNoSuchHost;
    } else if (rc == EAI_SYSTEM) {
      // EAI_SYSTEM means that the real cause is in errno, which has to be read before another call
      // changes it.
      why = mu::SysError(errno);
    } else {
      why = mu::LowerFirst(gai_strerror(rc));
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
    // The text shows the numeric address, not the name, so a failed bind or connect tells which of
    // the name's addresses it concerns.
    t.text = formatAddr(t.addr.get());
    out.push_back(std::move(t));
  }
  // The targets hold copies of the addresses, so the resolver's list can go before they are
  // returned.
  freeaddrinfo(res);
  // Success thus implies at least one target, which Listen relies on when it takes the front
  // element.
  if (out.empty()) {
    return {{}, addrError(host, kErrNoSuitableAddress)};
  }
  return {std::move(out), {}};
}

}  // namespace

Result<std::vector<Target>> resolve(const std::string& hostport) {
  auto [hp, err] = splitHostPort(hostport);
  if (!err.ok()) {
    return {{}, err};
  }
  // The port is settled before the host, so a bad port fails without waiting for a name lookup.
  auto [port, port_err] = parsePort(hp.port);
  if (!port_err.ok()) {
    return {{}, port_err};
  }
  Target t;
  // The address is only a placeholder for the any flag: Listen tries an IPv6 socket for both
  // families first, and Dial puts the loopback address in its place.
  if (hp.host.empty()) {
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    t.addr = ipv4(any, port);
    t.port = port;
    t.text = ':';
    t.text += std::to_string(port);
    t.any = true;
    return {{std::move(t)}, {}};
  }
  if (parseIP(hp.host, port, &t)) {
    return {{std::move(t)}, {}};
  }
  return lookupHost(hp.host, port);
}

}  // namespace tcp
