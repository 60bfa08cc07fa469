// The address grammar of the listener and the dialer: "[host]:port" texts,
// names resolved to socket addresses, and addresses printed as host:port.
#ifndef INTERNAL_TCP_ADDR_H_
#define INTERNAL_TCP_ADDR_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/mu/error.h"

namespace tcp {

// SockAddr is a socket address of either family.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Target is one address to bind or connect to.
struct Target {
  SockAddr addr;
  uint16_t port = 0;
  std::string text;  // as printed in errors; an omitted host prints as ":port"
  bool any = false;  // an omitted or unspecified host: every local address
};

// ipv4 and ipv6 make the socket address of a host and a port.
SockAddr ipv4(in_addr a, uint16_t port);
SockAddr ipv6(const in6_addr& a, uint32_t scope, uint16_t port);

// formatAddr prints an address as host:port: IPv4 (also when mapped into
// IPv6) in dotted decimal, IPv6 in brackets with its zone.
std::string formatAddr(const sockaddr* sa);
// localAddr and remoteAddr print the two ends of a socket.
std::string localAddr(int fd);
std::string remoteAddr(int fd);

// resolve turns a "[host]:port" text into the addresses it names. An omitted
// host gives one target on every local address, printed without a host.
// Errors read "address 127.0.0.1: missing port in address", "lookup
// tcp/nosuchsvc: unknown port", "lookup NAME: no such host" and the like.
mu::Result<std::vector<Target>> resolve(const std::string& hostport);

}  // namespace tcp

#endif  // INTERNAL_TCP_ADDR_H_
