// bench_floor plays bob's role in the floor runs of bench/e2e: the same
// bytes, in the same writes, over the same kind of socket, with no ratchet,
// no stream codec and no threads. It links nothing but the C and C++ runtime.
//
//   bench_floor recv                       read everything until the peer closes
//   bench_floor send N FIRST S1 S2 S3 S4   read FIRST bytes, then write N PDUs,
//                                          each as four writes of S1..S4 bytes
//   bench_floor echo M IN S1 S2 S3 S4      M times: read IN bytes, answer with
//                                          four writes of S1..S4 bytes
//
// Every mode listens on 127.0.0.1 with a free port, says "Listening on
// 127.0.0.1:P" on standard error, accepts one peer and exits 0 when done.
// With -no-more before the mode, the first three writes of a PDU go without
// MSG_MORE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

size_t number(const char* s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0') {
    std::fprintf(stderr, "bench_floor: not a number: %s\n", s);
    std::exit(2);
  }
  return static_cast<size_t>(v);
}

// acceptOne listens on a free loopback port, announces it and returns the one
// accepted connection, with the options bob gives its connection.
int acceptOne() {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) {
    die("socket");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("listen");
  }
  char line[64];
  const int n = std::snprintf(line, sizeof line, "Listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  if (write(STDERR_FILENO, line, static_cast<size_t>(n)) != n) {
    die("write");
  }
  const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    die("accept");
  }
  close(l);
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    die("setsockopt");
  }
  return fd;
}

// readN reads exactly n bytes into buf (reused, grown as needed); false at
// an early end.
bool readN(int fd, size_t n, std::vector<char>& buf) {
  if (buf.size() < n) {
    buf.resize(n);
  }
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      die("recv");
    }
    if (r == 0) {
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

void sendAll(int fd, const char* p, size_t n, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, flags);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w < 0) {
      die("send");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// PDU is the four message sizes of one PDU and bytes to send.
struct PDU {
  size_t sizes[4];
  std::vector<char> bytes;

  explicit PDU(char** s) {
    size_t max = 0;
    for (int i = 0; i < 4; i++) {
      sizes[i] = number(s[i]);
      max = sizes[i] > max ? sizes[i] : max;
    }
    bytes.assign(max, 'x');
  }
  void send(int fd, bool use_more) const {
    for (int i = 0; i < 4; i++) {
      sendAll(fd, bytes.data(), sizes[i], use_more && i < 3);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool use_more = true;
  int a = 1;
  if (a < argc && std::string(argv[a]) == "-no-more") {
    use_more = false;
    a++;
  }
  const std::string mode = a < argc ? argv[a] : "";
  const int rest = argc - a - 1;
  char** arg = argv + a + 1;
  if (mode == "recv" && rest == 0) {
    const int fd = acceptOne();
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        die("recv");
      }
      if (r == 0) {
        break;
      }
    }
    close(fd);
    return 0;
  }
  if (mode == "send" && rest == 6) {
    const size_t n = number(arg[0]), first = number(arg[1]);
    const PDU pdu(arg + 2);
    const int fd = acceptOne();
    std::vector<char> buf;
    if (!readN(fd, first, buf)) {
      return 1;
    }
    for (size_t i = 0; i < n; i++) {
      pdu.send(fd, use_more);
    }
    close(fd);
    return 0;
  }
  if (mode == "echo" && rest == 6) {
    const size_t m = number(arg[0]), in = number(arg[1]);
    const PDU pdu(arg + 2);
    const int fd = acceptOne();
    std::vector<char> buf;
    for (size_t i = 0; i < m; i++) {
      if (!readN(fd, in, buf)) {
        return 1;
      }
      pdu.send(fd, use_more);
    }
    close(fd);
    return 0;
  }
  std::fprintf(stderr,
               "usage: bench_floor [-no-more] recv | send N FIRST S1 S2 S3 S4 | "
               "echo M IN S1 S2 S3 S4\n");
  return 2;
}
