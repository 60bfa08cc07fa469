// bench_peer plays the initial sender against bob (or against bench_floor in
// the floor runs) for bench/e2e, with the project's own ratchet, codec and
// connection code. Times are CLOCK_MONOTONIC nanoseconds, printed on standard
// output as key=value lines.
//
//   bench_peer feed ADDR N SIZE SECRET PUB [pdu|bulk]
//       encrypts N messages of SIZE bytes first, then connects and writes the
//       PDUs as fast as the socket takes them. pdu (the default): all PDUs
//       encoded beforehand, each written as its four writes. bulk: the same
//       bytes, encoded about 1 MiB at a time between the writes and written
//       in sends of 256 KiB
//   bench_peer sink ADDR N SIZE SECRET PUB
//       sends one PDU, then receives and decrypts N messages of SIZE bytes
//   bench_peer ping ADDR M SIZE SECRET PUB OUT_FD IN_FD
//       M round trips: sends a message, waits for bob to print it on OUT_FD,
//       types a line of SIZE bytes on IN_FD and receives bob's PDU
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/kelv/crypto.h"
#include "internal/kelv/keys.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/state.h"
#include "internal/kelv/stream.h"
#include "internal/tcp/tcp.h"

namespace {

using mu::Bytes;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_peer: %s\n", what.c_str());
  std::exit(1);
}

void check(const mu::Error& err, const char* what) {
  if (!err.ok()) {
    fail(std::string(what) + ": " + err.text());
  }
}

size_t number(const char* s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0') {
    fail(std::string("not a number: ") + s);
  }
  return static_cast<size_t>(v);
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wire is the messages of a run of PDUs laid end to end, each with the
// "more" flag that its writer gave it.
struct Wire {
  struct Msg {
    size_t off;
    size_t len;
    bool more;
  };
  Bytes bytes;
  std::vector<Msg> msgs;

  void send(tcp::Conn& conn) const {
    for (const Msg& m : msgs) {
      check(conn.Write(std::span<const uint8_t>(bytes).subspan(m.off, m.len), m.more), "write");
    }
  }
};

// WireSink records what a PDU's writer hands to the connection.
class WireSink : public mu::ByteSink {
 public:
  explicit WireSink(Wire& w) : w_(w) {}
  mu::Error Write(std::span<const uint8_t> msg, bool more) override {
    w_.msgs.push_back({w_.bytes.size(), msg.size(), more});
    w_.bytes.insert(w_.bytes.end(), msg.begin(), msg.end());
    return {};
  }

 private:
  Wire& w_;
};

kelv::State alice(const char* secret_path, const char* pub_path) {
  auto secret = kelv::LoadSecretKey(secret_path);
  check(secret.err, "secret key");
  auto pub = kelv::LoadPubDH(pub_path);
  check(pub.err, "public key");
  return kelv::NewAlice(std::move(secret.value), pub.value);
}

std::unique_ptr<tcp::Conn> dial(const char* addr) {
  auto [conn, err] = tcp::Dial(addr);
  check(err, "dial");
  return std::move(conn);
}

// drain waits until the other side closes, so that this process outlives
// the one being measured.
void drain(tcp::Conn& conn) {
  shutdown(conn.fd(), SHUT_WR);
  uint8_t buf[4096];
  while (conn.Read(buf).value > 0) {
  }
}

// AppendSink lays the messages of PDUs end to end in one buffer; only the
// bytes count, not how they were handed over.
class AppendSink : public mu::ByteSink {
 public:
  explicit AppendSink(Bytes& out) : out_(out) {}
  mu::Error Write(std::span<const uint8_t> msg, bool /*more*/) override {
    out_.insert(out_.end(), msg.begin(), msg.end());
    return {};
  }

 private:
  Bytes& out_;
};

// Sealed is a run of n encrypted messages, kept smaller than their wire
// form: every body has the same length, so the bodies lie end to end in one
// buffer, allocated once.
struct Sealed {
  explicit Sealed(size_t count) : n(count) { headers.reserve(count); }

  size_t n;
  std::vector<kelv::Header> headers;
  Bytes bodies;
  size_t body_len = 0;

  void add(const kelv::Header& h, const Bytes& body) {
    if (headers.empty()) {
      body_len = body.size();
      bodies.reserve(n * body_len);
    } else if (body.size() != body_len) {
      fail("ciphertexts of different lengths");
    }
    headers.push_back(h);
    bodies.insert(bodies.end(), body.begin(), body.end());
  }
};

// writeBulk encodes the PDUs of sealed into a buffer of about 1 MiB at a time
// and writes each buffer in sends of 256 KiB. It returns the time of the
// first write and the number of bytes written.
std::pair<int64_t, size_t> writeBulk(tcp::Conn& conn, const Sealed& sealed) {
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kSend = 256 << 10;
  Bytes buf;
  buf.reserve(kChunk + sealed.body_len + 1024);
  AppendSink sink(buf);
  kelv::PDU pdu;
  int64_t start = 0;
  bool started = false;
  size_t total = 0;
  for (size_t i = 0; i < sealed.headers.size();) {
    buf.clear();
    for (; i < sealed.headers.size() && buf.size() < kChunk; i++) {
      const auto body =
          std::span<const uint8_t>(sealed.bodies).subspan(i * sealed.body_len, sealed.body_len);
      pdu.Header = sealed.headers[i];
      pdu.Body.assign(body.begin(), body.end());
      check(pdu.Send(sink), "encode");
    }
    if (!started) {
      start = now();
      started = true;
    }
    const std::span<const uint8_t> out(buf);
    for (size_t off = 0; off < out.size(); off += kSend) {
      // Write loops until the socket has taken all of it.
      check(conn.Write(out.subspan(off, std::min(kSend, out.size() - off)), false), "write");
    }
    total += out.size();
  }
  return {start, total};
}

void sendPDU(tcp::Conn& conn, kelv::State& st, const Bytes& pt) {
  auto [header, body] = st.RatchetEncrypt(pt);
  check(kelv::SendPDU(conn, header, body), "send");
}

void receiveMessage(kelv::PDUReader& in, kelv::State& st, size_t size) {
  auto [pdu, err] = kelv::ReceivePDU(in);
  check(err, "receive");
  if (!pdu) {
    fail("connection ended early");
  }
  auto [pt, derr] = st.RatchetDecrypt(pdu->Header, pdu->Body);
  check(derr, "decrypt");
  if (pt.size() != size) {
    fail("message of " + std::to_string(pt.size()) + " bytes, want " + std::to_string(size));
  }
}

void printRoundTrips(std::vector<int64_t> rtt, int64_t total) {
  std::sort(rtt.begin(), rtt.end());
  auto at = [&](double q) {
    return rtt[static_cast<size_t>(q * static_cast<double>(rtt.size() - 1))];
  };
  std::printf("start=0\nend=%lld\np50=%lld\np90=%lld\np99=%lld\n", static_cast<long long>(total),
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.9)),
              static_cast<long long>(at(0.99)));
}

// feed's mode argument is optional: when it is absent, a[5] is the null
// pointer that ends argv.
int feed(char** a) {
  const size_t n = number(a[1]), size = number(a[2]);
  bool bulk = false;
  if (a[5] != nullptr) {
    if (std::strcmp(a[5], "bulk") == 0) {
      bulk = true;
    } else if (std::strcmp(a[5], "pdu") != 0) {
      fail(std::string("feed mode is pdu or bulk, not ") + a[5]);
    }
  }
  kelv::State st = alice(a[3], a[4]);
  const Bytes pt(size, 'a');
  int64_t start = 0, end = 0;
  size_t bytes = 0;
  std::unique_ptr<tcp::Conn> conn;
  if (bulk) {
    Sealed sealed(n);
    for (size_t i = 0; i < n; i++) {
      auto [header, body] = st.RatchetEncrypt(pt);
      sealed.add(header, body);
    }
    conn = dial(a[0]);
    std::tie(start, bytes) = writeBulk(*conn, sealed);
    end = now();
  } else {
    Wire wire;
    WireSink sink(wire);
    for (size_t i = 0; i < n; i++) {
      auto [header, body] = st.RatchetEncrypt(pt);
      check(kelv::SendPDU(sink, header, body), "encode");
    }
    conn = dial(a[0]);
    start = now();
    wire.send(*conn);
    end = now();
    bytes = wire.bytes.size();
  }
  std::printf("start=%lld\nwritten=%lld\nbytes=%zu\n", static_cast<long long>(start),
              static_cast<long long>(end), bytes);
  std::fflush(stdout);
  drain(*conn);
  return 0;
}

int sink(char** a) {
  const size_t n = number(a[1]), size = number(a[2]);
  kelv::State st = alice(a[3], a[4]);
  auto conn = dial(a[0]);
  kelv::PDUReader in(*conn);
  const int64_t start = now();
  sendPDU(*conn, st, Bytes{'g', 'o'});
  for (size_t i = 0; i < n; i++) {
    receiveMessage(in, st, size);
  }
  const int64_t end = now();
  std::printf("start=%lld\nend=%lld\n", static_cast<long long>(start), static_cast<long long>(end));
  std::fflush(stdout);
  drain(*conn);
  return 0;
}

int ping(char** a) {
  const size_t m = number(a[1]), size = number(a[2]);
  kelv::State st = alice(a[3], a[4]);
  const int out_fd = static_cast<int>(number(a[5])), in_fd = static_cast<int>(number(a[6]));
  auto conn = dial(a[0]);
  kelv::PDUReader in(*conn);
  const Bytes pt(size, 'a');
  std::string reply(size, 'b');
  reply.push_back('\n');
  Bytes printed(64 * 1024 + 16);
  size_t have = 0;
  std::vector<int64_t> rtt;
  rtt.reserve(m);
  const int64_t begin = now();
  for (size_t i = 0; i < m; i++) {
    const int64_t t0 = now();
    sendPDU(*conn, st, pt);
    // Bob prints "alice: ..." on one line; the round trip waits for all of it.
    for (;;) {
      auto nl = std::find(printed.begin(), printed.begin() + static_cast<ptrdiff_t>(have), '\n');
      if (nl != printed.begin() + static_cast<ptrdiff_t>(have)) {
        const size_t used = static_cast<size_t>(nl - printed.begin()) + 1;
        std::memmove(printed.data(), printed.data() + used, have - used);
        have -= used;
        break;
      }
      if (have == printed.size()) {
        fail("line too long on bob's output");
      }
      const ssize_t r = read(out_fd, printed.data() + have, printed.size() - have);
      if (r <= 0) {
        fail("bob's output ended");
      }
      have += static_cast<size_t>(r);
    }
    for (size_t off = 0; off < reply.size();) {
      const ssize_t w = write(in_fd, reply.data() + off, reply.size() - off);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        fail("writing bob's input failed");
      }
      off += static_cast<size_t>(w);
    }
    receiveMessage(in, st, size);
    rtt.push_back(now() - t0);
  }
  const int64_t total = now() - begin;
  close(in_fd);
  printRoundTrips(std::move(rtt), total);
  std::fflush(stdout);
  drain(*conn);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  struct Mode {
    const char* name;
    int min_args;
    int max_args;
    int (*run)(char**);
  };
  static const Mode kModes[] = {
      {"feed", 5, 6, feed},
      {"sink", 5, 5, sink},
      {"ping", 7, 7, ping},
  };
  if (argc >= 2) {
    for (const Mode& m : kModes) {
      if (std::strcmp(argv[1], m.name) == 0 && argc - 2 >= m.min_args && argc - 2 <= m.max_args) {
        return m.run(argv + 2);
      }
    }
  }
  std::fprintf(stderr, "usage: see the top of bench/bench_peer.cc\n");
  return 2;
}
