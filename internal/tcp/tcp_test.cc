#include "internal/tcp/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tcp/addr.h"

namespace tcp {

using mu::Error;

namespace {

// FD closes a test-side socket.
struct FD {
  explicit FD(int fd) : fd(fd) {}
  ~FD() {
    if (fd >= 0) {
      close(fd);
    }
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int fd;
};

// portOf returns the number after the last colon of an address text, or 0.
uint16_t portOf(const std::string& addr) {
  const size_t i = addr.rfind(':');
  if (i == std::string::npos) {
    return 0;
  }
  return static_cast<uint16_t>(std::strtoul(addr.c_str() + i + 1, nullptr, 10));
}

// boundWaits makes every blocking receive or send on fd give up after five
// seconds, so that a missing event fails the test instead of hanging it.
void boundWaits(int fd) {
  timeval tv{5, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
}

// connectLoopback connects a plain IPv4 socket to 127.0.0.1:port; it returns
// -1 on failure.
int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// localPort is the port that the system gave fd.
uint16_t localPort(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return 0;
  }
  return ntohs(sin.sin_port);
}

// resetAndClose closes fd so that the peer gets a reset instead of an end.
void resetAndClose(FD& s) {
  linger l{1, 0};
  ASSERT_EQ(setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  close(s.fd);
  s.fd = -1;
}

struct AddrErrorCase {
  bool dial;
  const char* in;
  const char* want;
};

TEST(AddressTest, UnusableAddressesFail) {
  const AddrErrorCase cases[] = {
      {false, "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {false, "[::1]", "listen tcp: address [::1]: missing port in address"},
      {false, "[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {false, "[::1", "listen tcp: address [::1: missing ']' in address"},
      {false, "[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {false, "::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {false, "[::1]:80:81", "listen tcp: address [::1]:80:81: too many colons in address"},
      {false, "a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {false, "127.0.0.1:80]", "listen tcp: address 127.0.0.1:80]: unexpected ']' in address"},
      {false, "127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {false, "127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      // One more digit after the largest port: past the saturation point.
      {false, "127.0.0.1:655350", "listen tcp: address 655350: invalid port"},
      {false, "127.0.0.1:6553500000000000000000",
       "listen tcp: address 6553500000000000000000: invalid port"},
      {false, "127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {false, "127.0.0.1:nosuchsvc", "listen tcp: lookup tcp/nosuchsvc: unknown port"},
      {false, "nonexistent.invalid:0", "listen tcp: lookup nonexistent.invalid: no such host"},
      {false, "[::1%]:0", "listen tcp: lookup ::1%: no such host"},
      {true, "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {true, "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {true, "127.0.0.1:655350", "dial tcp: address 655350: invalid port"},
      {true, "", "dial tcp: address : missing port in address"},
      {true, "nonexistent.invalid:1", "dial tcp: lookup nonexistent.invalid: no such host"},
  };
  for (const AddrErrorCase& c : cases) {
    SCOPED_TRACE(c.in);
    Error err;
    if (c.dial) {
      auto [conn, dial_err] = Dial(c.in);
      EXPECT_EQ(conn, nullptr);
      err = dial_err;
    } else {
      auto [listener, listen_err] = Listen(c.in);
      EXPECT_EQ(listener, nullptr);
      err = listen_err;
    }
    EXPECT_EQ(err.text(), c.want);
  }
}

// Every port from 0 to 65535 is a port, in whatever decimal form; the
// refusals of 65536 and beyond are in UnusableAddressesFail.
TEST(AddressTest, PortRangeEndsAt65535) {
  struct Case {
    const char* in;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", 0},         {"127.0.0.1:1", 1},          {"127.0.0.1:65534", 65534},
      {"127.0.0.1:65535", 65535}, {"127.0.0.1:+65535", 65535}, {"127.0.0.1:0065535", 65535},
      {"[::1]:65535", 65535},     {":65535", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [targets, err] = resolve(c.in);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_FALSE(targets.empty());
    for (const Target& t : targets) {
      EXPECT_EQ(t.port, c.port);
      const sockaddr* sa = t.addr.get();
      const in_port_t net = sa->sa_family == AF_INET6
                                ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                : reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
      EXPECT_EQ(ntohs(net), c.port);
    }
  }
  // Dialled, the port reaches the connect call: whatever answers there, the
  // address is the one asked for and the port is not refused.
  auto [conn, err] = Dial("127.0.0.1:65535");
  if (!err.ok()) {
    EXPECT_EQ(err.text().rfind("dial tcp 127.0.0.1:65535: connect: ", 0), 0u) << err.text();
  }
}

TEST(ListenTest, PortInUseFailsInBind) {
  auto [first, err] = Listen("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.text();
  const std::string port = std::to_string(portOf(first->Addr()));
  auto [second, second_err] = Listen("127.0.0.1:" + port);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(second_err.text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(ListenTest, ServiceNameGivesItsPort) {
  // Port 80 may be taken or privileged; the bind attempt still shows the port.
  auto [listener, err] = Listen("127.0.0.1:http");
  if (err.ok()) {
    EXPECT_EQ(listener->Addr(), "127.0.0.1:80");
  } else {
    EXPECT_EQ(err.text().rfind("listen tcp 127.0.0.1:80: bind: ", 0), 0u) << err.text();
  }
}

struct PeerCase {
  const char* listen;
  const char* dial_host;
  const char* bound;      // Addr() before the port
  const char* peer_host;  // the accepted peer's address before its port
  const char* local;      // the accepted connection's local address before the port
};

// A listener on each form of address accepts a peer, and both ends print the
// same two addresses.
TEST(ListenTest, BoundAddressesAndPeers) {
  const PeerCase cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1:", "127.0.0.1:", "127.0.0.1:"},
      {"127.0.0.1:", "127.0.0.1", "127.0.0.1:", "127.0.0.1:", "127.0.0.1:"},
      {"127.0.0.1:0", "", "127.0.0.1:", "127.0.0.1:", "127.0.0.1:"},
      {"localhost:0", "localhost", "127.0.0.1:", "127.0.0.1:", "127.0.0.1:"},
      {"[::ffff:127.0.0.1]:0", "127.0.0.1", "127.0.0.1:", "127.0.0.1:", "127.0.0.1:"},
      {"[::1]:0", "[::1]", "[::1]:", "[::1]:", "[::1]:"},
      {"[0:0::1]:0", "[::1]", "[::1]:", "[::1]:", "[::1]:"},
      {":0", "127.0.0.1", "[::]:", "127.0.0.1:", "127.0.0.1:"},
      {"", "127.0.0.1", "[::]:", "127.0.0.1:", "127.0.0.1:"},
      {"", "[::1]", "[::]:", "[::1]:", "[::1]:"},
      {":0", "[::1]", "[::]:", "[::1]:", "[::1]:"},
      {"0.0.0.0:0", "127.0.0.1", "[::]:", "127.0.0.1:", "127.0.0.1:"},
      {"[::]:0", "127.0.0.1", "[::]:", "127.0.0.1:", "127.0.0.1:"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.dial_host);
    auto [listener, err] = Listen(c.listen);
    ASSERT_TRUE(err.ok()) << err.text();
    const uint16_t port = portOf(listener->Addr());
    EXPECT_NE(port, 0);
    EXPECT_EQ(listener->Addr(), c.bound + std::to_string(port));

    auto [client, dial_err] = Dial(std::string(c.dial_host) + ":" + std::to_string(port));
    ASSERT_TRUE(dial_err.ok()) << dial_err.text();
    // The connection is already queued, so Accept does not wait.
    auto [server, accept_err] = listener->Accept();
    ASSERT_TRUE(accept_err.ok()) << accept_err.text();

    EXPECT_EQ(server->LocalAddr(), c.local + std::to_string(port));
    EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
    EXPECT_EQ(server->RemoteAddr(), client->LocalAddr());
    EXPECT_EQ(server->RemoteAddr().rfind(c.peer_host, 0), 0u) << server->RemoteAddr();
    EXPECT_NE(portOf(server->RemoteAddr()), 0);
  }
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> server;
  FD client{-1};
};

// acceptPlain accepts a plain test-side IPv4 client on a new loopback listener.
void acceptPlain(Pair& p) {
  auto [listener, err] = Listen("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.text();
  p.listener = std::move(listener);
  p.client.fd = connectLoopback(portOf(p.listener->Addr()));
  ASSERT_GE(p.client.fd, 0) << strerror(errno);
  boundWaits(p.client.fd);
  auto [server, accept_err] = p.listener->Accept();
  ASSERT_TRUE(accept_err.ok()) << accept_err.text();
  p.server = std::move(server);
  boundWaits(p.server->fd());
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0) << strerror(errno);
  return v;
}

TEST(AcceptTest, ConnHasNoDelayAndKeepAlive) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(acceptPlain(p));
  const int fd = p.server->fd();
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST(ConnTest, WritesArriveWholeAndCleanEndReadsZero) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(acceptPlain(p));
  const std::string a = "hel", b = "lo";
  EXPECT_TRUE(p.server->Write({reinterpret_cast<const uint8_t*>(a.data()), a.size()}, true).ok());
  EXPECT_TRUE(p.server->Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, false).ok());
  std::string got;
  char buf[16];
  while (got.size() < 5) {
    const ssize_t n = recv(p.client.fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << strerror(errno);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello");

  ASSERT_EQ(send(p.client.fd, "xy", 2, 0), 2);
  close(p.client.fd);
  p.client.fd = -1;
  std::string read;
  for (;;) {
    uint8_t in[16];
    auto [n, err] = p.server->Read(in);
    ASSERT_TRUE(err.ok()) << err.text();
    if (n == 0) {
      break;
    }
    read.append(reinterpret_cast<const char*>(in), n);
  }
  EXPECT_EQ(read, "xy");
}

TEST(ConnTest, ReadAfterResetNamesBothAddresses) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(acceptPlain(p));
  const std::string port = std::to_string(portOf(p.listener->Addr()));
  const std::string peer_port = std::to_string(localPort(p.client.fd));
  ASSERT_NO_FATAL_FAILURE(resetAndClose(p.client));
  uint8_t in[16];
  auto [n, err] = p.server->Read(in);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.text(), "read tcp 127.0.0.1:" + port + "->127.0.0.1:" + peer_port +
                            ": read: connection reset by peer");
}

// Writing to a peer that is gone fails with an error and does not raise
// SIGPIPE (the test leaves SIGPIPE at its default, which would end it).
TEST(ConnTest, WriteToGonePeerFailsWithoutSignal) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(acceptPlain(p));
    const std::string port = std::to_string(portOf(p.listener->Addr()));
    const std::string peer_port = std::to_string(localPort(p.client.fd));
    if (reset) {
      ASSERT_NO_FATAL_FAILURE(resetAndClose(p.client));
    } else {
      close(p.client.fd);
      p.client.fd = -1;
    }
    // A closed peer answers the first write with a reset; the write after the
    // reset has arrived fails.
    const uint8_t msg[] = {1, 2, 3};
    Error err;
    for (int i = 0; i < 10 && err.ok(); i++) {
      err = p.server->Write(msg, false);
      pollfd pfd{p.server->fd(), 0, 0};
      poll(&pfd, 1, 1000);
    }
    const std::string prefix =
        "write tcp 127.0.0.1:" + port + "->127.0.0.1:" + peer_port + ": write: ";
    ASSERT_FALSE(err.ok());
    ASSERT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
    const std::string cause = err.text().substr(prefix.size());
    EXPECT_TRUE(cause == "broken pipe" || cause == "connection reset by peer") << cause;
  }
}

// TryWrite takes what the socket has room for and returns at once when it
// is full; every byte it reports sent arrives, in order. To a peer that is
// gone it fails like Write. Loopback acknowledgements can free room between
// two calls, so the socket counts as full at the first call that takes
// nothing, not at the first short one.
TEST(ConnTest, TryWriteTakesWhatFitsAndNeverWaits) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(acceptPlain(p));
  std::vector<uint8_t> chunk(65536);
  size_t sent = 0;
  for (int i = 0;; i++) {
    ASSERT_LT(i, 4096) << "the socket never filled";
    for (size_t j = 0; j < chunk.size(); j++) {
      chunk[j] = static_cast<uint8_t>((sent + j) % 251);
    }
    auto [n, err] = p.server->TryWrite(chunk, false);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_LE(n, chunk.size());
    if (n == 0) {
      break;
    }
    sent += n;
  }
  size_t got = 0;
  std::vector<uint8_t> buf(65536);
  while (got < sent) {
    const ssize_t n = recv(p.client.fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << strerror(errno);
    for (ssize_t j = 0; j < n; j++) {
      ASSERT_EQ(buf[static_cast<size_t>(j)], (got + static_cast<size_t>(j)) % 251);
    }
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, sent);

  ASSERT_NO_FATAL_FAILURE(resetAndClose(p.client));
  mu::Result<size_t> r;
  for (int i = 0; i < 10 && r.err.ok(); i++) {
    r = p.server->TryWrite(chunk, false);
    pollfd pfd{p.server->fd(), 0, 0};
    poll(&pfd, 1, 1000);
  }
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.text().rfind("write tcp 127.0.0.1:", 0), 0u) << r.err.text();
}

TEST(ConnTest, UseAfterCloseFails) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(acceptPlain(p));
  const std::string addrs = "tcp 127.0.0.1:" + std::to_string(portOf(p.listener->Addr())) +
                            "->127.0.0.1:" + std::to_string(localPort(p.client.fd));
  p.server->Close();
  p.server->Close();
  EXPECT_EQ(p.server->fd(), -1);
  uint8_t buf[1];
  EXPECT_EQ(p.server->Read(buf).err.text(), "read " + addrs + ": use of closed network connection");
  EXPECT_EQ(p.server->Write(buf, false).text(),
            "write " + addrs + ": use of closed network connection");

  const std::string bound = p.listener->Addr();
  p.listener->Close();
  p.listener->Close();
  EXPECT_EQ(p.listener->Accept().err.text(),
            "accept tcp " + bound + ": use of closed network connection");
}

TEST(DialTest, RefusedNamesTheAddress) {
  std::string port;
  {
    auto [listener, err] = Listen("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.text();
    port = std::to_string(portOf(listener->Addr()));
  }
  auto [conn, err] = Dial("127.0.0.1:" + port);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(DialTest, ConnHasNoDelay) {
  auto [listener, err] = Listen("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.text();
  auto [conn, dial_err] = Dial(listener->Addr());
  ASSERT_TRUE(dial_err.ok()) << dial_err.text();
  EXPECT_NE(intOption(conn->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
}

// runOutOfDescriptors lowers the descriptor limit to nothing with a client
// waiting, then writes the errors of an accept and of a new listener.
void runOutOfDescriptors() {
  auto [listener, err] = Listen("127.0.0.1:0");
  if (!err.ok() || connectLoopback(portOf(listener->Addr())) < 0) {
    std::_Exit(2);
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::fprintf(stderr, "%s\n", listener->Accept().err.c_str());
  std::fprintf(stderr, "%s\n", Listen("127.0.0.1:0").err.c_str());
  std::_Exit(0);
}

// With no descriptor left, the failing call is named with the system's text.
TEST(OutOfDescriptorsDeathTest, SyscallIsNamed) {
  EXPECT_EXIT(runOutOfDescriptors(), testing::ExitedWithCode(0),
              "accept tcp 127\\.0\\.0\\.1:[0-9]+: accept4: too many open files\n"
              "listen tcp 127\\.0\\.0\\.1:0: socket: too many open files\n");
}

}  // namespace
}  // namespace tcp
