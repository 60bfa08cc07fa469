// bench_floor is the floor of bench/e2e: the cheapest correct program for
// bob's job, run in bob's place with the same key files, standard streams
// and peer. It does what must be done with every message and nothing more,
// in the fewest system calls:
//
//   bench_floor [-per-message] SECRET PRIV
//
// It listens on 127.0.0.1 at a free port, says "Listening on 127.0.0.1:P" on
// standard error, accepts one peer and converses as the initial receiver
// with the real ratchet (X25519, HKDF-SHA-256, AES-256-GCM) until the peer
// closes or standard input ends, then exits 0.
//
// - Receiving: one recv of up to 256 KiB; every whole PDU in the buffer is
//   decoded (its three type definitions compared with the bytes that the
//   peer's writer sends, then its value message), a new header key takes a
//   DH ratchet step, KDF_CK and AES-GCM open write the plaintext straight
//   into the output behind "alice: ", and one write shows all the lines.
// - Sending, once the first message has made a sending chain: one read of
//   up to 256 KiB of standard input; every whole line in it is sealed
//   straight into its PDU, and one send takes all the PDUs.
//
// With -per-message it makes the calls of a program that groups by message:
// one write per line shown and four sends per PDU (MSG_MORE on the first
// three), so that the cost of that grouping shows with the crypto unchanged.
//
// It holds the state of one run and wipes nothing. Its writes wait, which
// suffices for the bench's peers: they read whatever they are sent. A
// stream it cannot decode or a message that fails authentication ends it
// with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "bench/crypto_floor.h"

namespace {

using bench::Check;

constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
// One read of the connection or of standard input takes at most this much.
constexpr size_t kReadSize = 256 << 10;
// A PDU larger than this is refused rather than waited for.
constexpr uint64_t kMaxPDU = 1 << 20;

// The three type definitions that the peer's writer sends in front of every
// value, as three messages of 10, 32 and 22 bytes.
// clang-format off
constexpr uint8_t kDefs[] = {
    0x09, 0x7f, 0x05, 0x01, 0x02, 0xff, 0x82, 0x00, 0x00, 0x00,
    0x1f, 0xff, 0x83, 0x03, 0x01, 0x01, 0x06, 0x48, 0x65, 0x61, 0x64, 0x65, 0x72, 0x01, 0xff, 0x84,
    0x00, 0x01, 0x01, 0x01, 0x05, 0x50, 0x75, 0x62, 0x44, 0x48, 0x01, 0xff, 0x86, 0x00, 0x00, 0x00,
    0x15, 0xff, 0x85, 0x03, 0x01, 0x01, 0x09, 0x50, 0x75, 0x62, 0x6c, 0x69, 0x63, 0x4b, 0x65, 0x79,
    0x01, 0xff, 0x86, 0x00, 0x00, 0x00};
// clang-format on
constexpr size_t kDefEnds[] = {10, 42, sizeof kDefs};
// kValueHead opens the value message: type id 64 and the single-value marker.
constexpr uint8_t kValueHead[] = {0xff, 0x80, 0x00};
constexpr char kLabel[] = "alice: ";
constexpr size_t kLabelSize = sizeof kLabel - 1;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_floor: %s\n", what);
  std::exit(1);
}

// Buf is a byte buffer that grows without zeroing what it adds.
class Buf {
 public:
  Buf() = default;
  explicit Buf(size_t cap) { reserve(cap); }

  uint8_t* data() { return p_.get(); }
  size_t size() const { return len_; }
  size_t room() const { return cap_ - len_; }
  std::span<const uint8_t> bytes() const { return {p_.get(), len_}; }

  void clear() { len_ = 0; }
  // Extend appends n unset bytes and returns where they begin.
  uint8_t* Extend(size_t n) {
    reserve(len_ + n);
    uint8_t* at = p_.get() + len_;
    len_ += n;
    return at;
  }
  // Grow doubles the room when there is none left.
  void Grow() {
    if (room() == 0) {
      reserve(std::max<size_t>(2 * cap_, kReadSize));
    }
  }
  // Drop removes the first n bytes.
  void Drop(size_t n) {
    std::memmove(p_.get(), p_.get() + n, len_ - n);
    len_ -= n;
  }

 private:
  void reserve(size_t n) {
    if (n <= cap_) {
      return;
    }
    const size_t cap = std::max(n, 2 * cap_);
    auto p = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (len_ > 0) {
      std::memcpy(p.get(), p_.get(), len_);
    }
    p_ = std::move(p);
    cap_ = cap;
  }

  std::unique_ptr<uint8_t[]> p_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// The stream's unsigned integers: one byte up to 127, else a byte that
// announces n (1 to 8) big-endian bytes as -n.
size_t uintSize(uint64_t v) {
  size_t n = 0;
  for (uint64_t rest = v; rest != 0; rest >>= 8) {
    n++;
  }
  return v <= 0x7f ? 1 : n + 1;
}

uint8_t* putUint(uint8_t* at, uint64_t v) {
  const size_t size = uintSize(v);
  if (size == 1) {
    *at = static_cast<uint8_t>(v);
    return at + 1;
  }
  const size_t n = size - 1;
  at[0] = static_cast<uint8_t>(-static_cast<int>(n));
  for (size_t i = 0; i < n; i++) {
    at[n - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return at + size;
}

// getUint reads the integer at in[at] and moves at past it; false when in
// ends inside it.
bool getUint(std::span<const uint8_t> in, size_t& at, uint64_t& v) {
  if (at >= in.size()) {
    return false;
  }
  if (in[at] <= 0x7f) {
    v = in[at++];
    return true;
  }
  const size_t n = static_cast<uint8_t>(-in[at]);
  if (n > 8) {
    fail("an integer longer than 8 bytes");
  }
  if (in.size() - at - 1 < n) {
    return false;
  }
  v = 0;
  for (size_t i = 1; i <= n; i++) {
    v = v << 8 | in[at + i];
  }
  at += 1 + n;
  return true;
}

// nextPDU finds the PDU that begins at in[off]: when it is whole, it sets
// key and body, moves off past it and returns true.
bool nextPDU(std::span<const uint8_t> in, size_t& off, std::span<const uint8_t>& key,
             std::span<const uint8_t>& body) {
  const std::span<const uint8_t> rest = in.subspan(off);
  if (rest.size() < sizeof kDefs) {
    return false;
  }
  if (std::memcmp(rest.data(), kDefs, sizeof kDefs) != 0) {
    fail("a PDU without the expected type definitions");
  }
  size_t at = sizeof kDefs;
  uint64_t count = 0;
  if (!getUint(rest, at, count)) {
    return false;
  }
  if (count > kMaxPDU) {
    fail("a value message over 1 MiB");
  }
  if (rest.size() - at < count) {
    return false;
  }
  const std::span<const uint8_t> payload = rest.subspan(at, count);
  size_t p = sizeof kValueHead;
  uint64_t len = 0;
  if (payload.size() < p || std::memcmp(payload.data(), kValueHead, p) != 0 ||
      !getUint(payload, p, len) || len > payload.size() - p || len < kKeySize + kTagSize) {
    fail("a value message that is not a PDU");
  }
  key = payload.subspan(p, kKeySize);
  body = payload.subspan(p + kKeySize, len - kKeySize);
  off += at + count;
  return true;
}

EVP_PKEY* privateKey(const uint8_t raw[kKeySize]) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, kKeySize);
  Check(k != nullptr, "X25519 private key");
  return k;
}

// agree writes X25519(priv, peer) to out.
void agree(EVP_PKEY* priv, const uint8_t peer[kKeySize], uint8_t out[kKeySize]) {
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kKeySize);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  size_t len = kKeySize;
  const bool ok = p != nullptr && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(ctx, p, 0) == 1 &&
                  EVP_PKEY_derive(ctx, out, &len) == 1 && len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  Check(ok, "X25519 agreement");
}

// Ratchet is the initial receiver's Double Ratchet on bare primitives.
class Ratchet {
 public:
  Ratchet(const uint8_t secret[kKeySize], const uint8_t priv[kKeySize]) : priv_(privateKey(priv)) {
    std::memcpy(rk_, secret, kKeySize);
    keygen_ = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    Check(keygen_ != nullptr && EVP_PKEY_keygen_init(keygen_) == 1, "X25519 keygen setup");
  }
  ~Ratchet() {
    EVP_PKEY_free(priv_);
    EVP_PKEY_CTX_free(keygen_);
  }
  Ratchet(const Ratchet&) = delete;
  Ratchet& operator=(const Ratchet&) = delete;

  bool HasSendingChain() const { return have_peer_; }

  // Open decrypts the body of a message under header key key into out,
  // body.size() - kTagSize bytes.
  void Open(std::span<const uint8_t> key, std::span<const uint8_t> body, uint8_t* out) {
    if (!have_peer_ || std::memcmp(key.data(), peer_, kKeySize) != 0) {
      step(key.data());
    }
    uint8_t mk[kKeySize];
    chainStep(ckr_, mk);
    if (!gcm_.Open(mk, body, key, {out, body.size() - kTagSize})) {
      fail("message authentication failed");
    }
  }

  // Seal writes the header key and then the ciphertext of pt to out,
  // kKeySize + pt.size() + kTagSize bytes.
  // REQUIRES: HasSendingChain()
  void Seal(std::span<const uint8_t> pt, uint8_t* out) {
    uint8_t mk[kKeySize];
    chainStep(cks_, mk);
    std::memcpy(out, pub_, kKeySize);
    gcm_.Seal(mk, pt, {pub_, kKeySize}, {out + kKeySize, pt.size() + kTagSize});
  }

 private:
  // step answers a new peer key: a receiving chain from the current key
  // pair, then a new key pair and a sending chain from it.
  void step(const uint8_t* peer) {
    std::memcpy(peer_, peer, kKeySize);
    have_peer_ = true;
    rootStep(ckr_);
    EVP_PKEY* k = nullptr;
    size_t len = kKeySize;
    Check(EVP_PKEY_keygen(keygen_, &k) == 1 && EVP_PKEY_get_raw_public_key(k, pub_, &len) == 1 &&
              len == kKeySize,
          "X25519 key generation");
    EVP_PKEY_free(priv_);
    priv_ = k;
    rootStep(cks_);
  }
  // rootStep is KDF_RK(rk, DH(priv, peer)): the next root key and a chain
  // key.
  void rootStep(uint8_t ck[kKeySize]) {
    uint8_t dh[kKeySize], out[2 * kKeySize];
    agree(priv_, peer_, dh);
    hkdf_.Derive(rk_, dh, out);
    std::memcpy(rk_, out, kKeySize);
    std::memcpy(ck, out + kKeySize, kKeySize);
  }
  // chainStep is KDF_CK(ck): the next chain key, in place, and a message
  // key.
  void chainStep(uint8_t ck[kKeySize], uint8_t mk[kKeySize]) {
    uint8_t out[2 * kKeySize];
    hkdf_.Derive({ck, kKeySize}, {}, out);
    std::memcpy(ck, out, kKeySize);
    std::memcpy(mk, out + kKeySize, kKeySize);
  }

  bench::HMACFloor hkdf_;
  bench::GCMFloor gcm_;
  EVP_PKEY_CTX* keygen_;
  EVP_PKEY* priv_;
  uint8_t pub_[kKeySize] = {};
  uint8_t peer_[kKeySize] = {};
  bool have_peer_ = false;
  uint8_t rk_[kKeySize];
  uint8_t ckr_[kKeySize] = {};
  uint8_t cks_[kKeySize] = {};
};

void readKey(const char* path, uint8_t out[kKeySize]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    die(path);
  }
  uint8_t buf[kKeySize + 1];
  size_t n = 0;
  for (;;) {
    const ssize_t r = read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      die(path);
    }
    if (r == 0 || (n += static_cast<size_t>(r)) == sizeof buf) {
      break;
    }
  }
  close(fd);
  if (n != kKeySize) {
    fail("a key file that does not hold 32 bytes");
  }
  std::memcpy(out, buf, kKeySize);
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

// writeAll writes b to fd with send (flags given) or write (flags < 0).
void writeAll(int fd, std::span<const uint8_t> b, int flags) {
  while (!b.empty()) {
    const ssize_t w = flags < 0 ? write(fd, b.data(), b.size())
                                : send(fd, b.data(), b.size(), flags | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w < 0) {
      die(flags < 0 ? "write" : "send");
    }
    b = b.subspan(static_cast<size_t>(w));
  }
}

// readOnce reads once from fd into the room of buf; false at the end.
bool readOnce(int fd, Buf& buf, bool socket) {
  buf.Grow();
  for (;;) {
    const ssize_t r = socket ? recv(fd, buf.data() + buf.size(), buf.room(), 0)
                             : read(fd, buf.data() + buf.size(), buf.room());
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      die(socket ? "recv" : "read");
    }
    buf.Extend(static_cast<size_t>(r));
    return r > 0;
  }
}

struct Conversation {
  Conversation(int fd, bool one_call_per_message, const uint8_t secret[kKeySize],
               const uint8_t priv[kKeySize])
      : conn(fd), per_message(one_call_per_message), ratchet(secret, priv) {}

  int conn;
  bool per_message;
  Ratchet ratchet;
  Buf in{kReadSize};     // received bytes not yet decoded
  Buf shown;             // the lines of one read, for standard output
  Buf typed{kReadSize};  // standard input not yet sent
  Buf wire;              // the PDUs of one read of standard input

  // receive reads the connection once and shows every message that the
  // read completed; false once the peer has closed.
  bool receive() {
    if (!readOnce(conn, in, true)) {
      if (in.size() > 0) {
        fail("the stream ends inside a PDU");
      }
      return false;
    }
    size_t off = 0;
    std::span<const uint8_t> key, body;
    shown.clear();
    while (nextPDU(in.bytes(), off, key, body)) {
      const size_t n = body.size() - kTagSize;
      uint8_t* line = shown.Extend(kLabelSize + n + 1);
      std::memcpy(line, kLabel, kLabelSize);
      ratchet.Open(key, body, line + kLabelSize);
      line[kLabelSize + n] = '\n';
      if (per_message) {
        writeAll(STDOUT_FILENO, shown.bytes(), -1);
        shown.clear();
      }
    }
    in.Drop(off);
    writeAll(STDOUT_FILENO, shown.bytes(), -1);
    return true;
  }

  // send reads standard input once and sends a PDU for every line that the
  // read completed, and at the end for a last line without a newline; false
  // at the end of the input.
  bool send() {
    const bool more = readOnce(STDIN_FILENO, typed, false);
    const uint8_t* p = typed.data();
    size_t off = 0;
    wire.clear();
    while (off < typed.size()) {
      const size_t left = typed.size() - off;
      const auto* nl = static_cast<const uint8_t*>(std::memchr(p + off, '\n', left));
      if (nl == nullptr && more) {
        break;
      }
      size_t len = nl != nullptr ? static_cast<size_t>(nl - (p + off)) : left;
      const size_t used = nl != nullptr ? len + 1 : len;
      if (nl != nullptr && len > 0 && p[off + len - 1] == '\r') {
        len--;
      }
      const size_t start = wire.size();
      appendPDU({p + off, len});
      if (per_message) {
        const std::span<const uint8_t> pdu = wire.bytes().subspan(start);
        size_t from = 0;
        for (size_t end : kDefEnds) {
          writeAll(conn, pdu.subspan(from, end - from), MSG_MORE);
          from = end;
        }
        writeAll(conn, pdu.subspan(from), 0);
        wire.clear();
      }
      off += used;
    }
    typed.Drop(off);
    writeAll(conn, wire.bytes(), 0);
    return more;
  }

  // appendPDU appends the PDU of one line to wire.
  void appendPDU(std::span<const uint8_t> line) {
    const size_t value = kKeySize + line.size() + kTagSize;
    const size_t payload = sizeof kValueHead + uintSize(value) + value;
    uint8_t* at = wire.Extend(sizeof kDefs + uintSize(payload) + payload);
    std::memcpy(at, kDefs, sizeof kDefs);
    at = putUint(at + sizeof kDefs, payload);
    std::memcpy(at, kValueHead, sizeof kValueHead);
    at = putUint(at + sizeof kValueHead, value);
    ratchet.Seal(line, at);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  const bool per_message = a < argc && std::string(argv[a]) == "-per-message";
  if (per_message) {
    a++;
  }
  if (argc - a != 2) {
    std::fprintf(stderr, "usage: bench_floor [-per-message] SECRET PRIV\n");
    return 2;
  }
  uint8_t secret[kKeySize], priv[kKeySize];
  readKey(argv[a], secret);
  readKey(argv[a + 1], priv);
  Conversation c(acceptOne(), per_message, secret, priv);
  for (;;) {
    // Standard input is read only once the first message has made a
    // sending chain, as bob holds typed lines until then.
    pollfd fds[2] = {{c.conn, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t n = c.ratchet.HasSendingChain() ? 2 : 1;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      die("poll");
    }
    if (fds[0].revents != 0 && !c.receive()) {
      break;
    }
    if (n == 2 && fds[1].revents != 0 && !c.send()) {
      break;
    }
  }
  close(c.conn);
  return 0;
}
