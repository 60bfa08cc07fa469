#include "internal/chat/chat.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/chat/chan.h"
#include "internal/chat/lines.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/stream.h"
#include "internal/mu/mu.h"

namespace chat {

namespace {

struct Signal {};

// kKeepFreed is how much freed memory the process keeps for reuse: room for
// the buffers of a few messages of the longest line.
constexpr int kKeepFreed = 1 << 20;

// wipe clears a buffer that held plaintext before it is dropped.
template <typename Buffer>
void wipe(Buffer& b) {
  if (!b.empty()) {
    OPENSSL_cleanse(b.data(), b.size());
  }
}

// kLingerMs is how long the end of a conversation waits for the peer to
// close after this side has stopped sending.
constexpr int kLingerMs = 2000;

// writeLine writes prefix, text and a newline to fd in one write call, or in
// more only when the system takes part of it, without joining them in a
// buffer first. It returns 0, or the error number of the failed write.
int writeLine(int fd, std::string_view prefix, std::span<const uint8_t> text) {
  char newline = '\n';
  iovec iov[3] = {
      {const_cast<char*>(prefix.data()), prefix.size()},
      {const_cast<uint8_t*>(text.data()), text.size()},
      {&newline, 1},
  };
  iovec* v = iov;
  int n = 3;
  while (n > 0) {
    const ssize_t w = writev(fd, v, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    size_t done = static_cast<size_t>(w);
    while (n > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      v++;
      n--;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return 0;
}

// Channels joins the two readers to the loop; every hand-over is a
// rendezvous with the loop.
struct Channels {
  Mux mux;
  Chan<mu::Bytes> sendQ{mux};
  Chan<kelv::PDU> recvQ{mux};
  Chan<Signal> done{mux};
  // ending is set once the loop has taken the first done: what a reader
  // finds after that is not reported.
  std::atomic<bool> ending{false};
  // sent is set once the loop has sent a PDU.
  std::atomic<bool> sent{false};
};

// handleConn receives PDUs until the connection ends or fails.
void handleConn(Channels& ch, kelv::RecvBuffer& in, const Peer& peer) {
  bool received = false;
  for (;;) {
    auto [pdu, err] = kelv::ReceivePDU(in);
    if (ch.ending.load()) {
      break;
    }
    if (!err.ok()) {
      mu::Logf("error receiving pdu: %s", err.c_str());
    } else if (!pdu) {
      mu::Logln({peer.name + " disconnected"});
    } else {
      received = true;
      ch.recvQ.Send(std::move(*pdu));
      continue;
    }
    if (!received && ch.sent.load() && !peer.unanswered.empty()) {
      mu::Logln({peer.unanswered});
    }
    break;
  }
  ch.done.Send(Signal{});
}

// handleStdin hands over standard input line by line until it ends or fails.
void handleStdin(Channels& ch) {
  FdSource src(STDIN_FILENO, "/dev/stdin");
  LineReader lines(src);
  for (;;) {
    auto [line, err] = lines.Next();
    if (!err.ok()) {
      if (!ch.ending.load()) {
        mu::Logf("error reading from stdin: %s", err.c_str());
      }
      break;
    }
    if (!line) {
      break;
    }
    ch.sendQ.Send(std::move(*line));
  }
  ch.done.Send(Signal{});
}

// warnIfExposed writes a warning log line when a file that holds a secret
// may be read or changed by group or others, as ssh does for its keys. It
// goes on all the same: the file may sit on a filesystem without modes.
void warnIfExposed(const char* what, const std::string& path, unsigned perm) {
  if ((perm & 066) != 0) {
    mu::Logf("warning: %s file %s has mode %04o: others can read or change it; it should be 0600",
             what, path.c_str(), perm);
  }
}

}  // namespace

kelv::Secret LoadSecretOrDie(const std::string& path) {
  unsigned perm = 0;
  auto [secret, err] = kelv::LoadSecretKey(path, &perm);
  if (!err.ok()) {
    mu::Die("error loading secret key from %s: %s", path.c_str(), err.c_str());
  }
  warnIfExposed("secret key", path, perm);
  return std::move(secret);
}

kelv::PublicKey LoadBobPubOrDie(const std::string& path) {
  auto [pub, err] = kelv::LoadPubDH(path);
  if (!err.ok()) {
    mu::Die("error loading Bob's public key from %s: %s", path.c_str(), err.c_str());
  }
  return pub;
}

kelv::PrivateKey LoadBobPrivOrDie(const std::string& path) {
  unsigned perm = 0;
  auto [priv, err] = kelv::LoadPrivDH(path, &perm);
  if (!err.ok()) {
    mu::Die("error loading Bob's private key from %s: %s", path.c_str(), err.c_str());
  }
  warnIfExposed("Bob's private key", path, perm);
  return std::move(priv);
}

void Converse(kelv::State state, std::unique_ptr<tcp::Conn> conn, const Peer& peer) {
  // Every message brings buffers of up to a line's size that are freed once
  // it is handled. Freed memory is kept for the next message rather than
  // handed back to the system each time, which would cost page faults and
  // TLB flushes per message.
  mallopt(M_TRIM_THRESHOLD, kKeepFreed);
  // The channels and the readers outlive this function: the process exits
  // without waiting for a reader that is still blocked.
  auto* ch = new Channels;
  auto* in = new kelv::RecvBuffer(*conn);
  std::thread(handleConn, std::ref(*ch), std::ref(*in), std::cref(peer)).detach();
  std::thread(handleStdin, std::ref(*ch)).detach();

  const std::string prefix = peer.name + ": ";
  bool received = false;
  int64_t pass = 0;
  for (;; pass++) {
    if (mu::Debug) {
      mu::Dlogf("%lld =============================\n%s", static_cast<long long>(pass),
                state.String().c_str());
    }
    const size_t got = Select::Wait(ch->mux, {{&ch->done, true},
                                              {&ch->recvQ, true},
                                              {&ch->sendQ, state.HasSendingChain()}});
    if (got == 0) {
      break;
    }
    if (got == 1) {
      kelv::PDU pdu = ch->recvQ.Received();
      received = true;
      // The body is decrypted in its own buffer, which then holds the
      // plaintext.
      auto [plaintext, err] = state.RatchetDecrypt(pdu.Header, std::move(pdu.Body));
      if (!err.ok()) {
        mu::Die("RatchetDecrypt failed: %s", err.c_str());
      }
      // A message that cannot be shown is lost, and the peer would never
      // know: a failed write ends the program instead of the conversation
      // going on without its reader.
      const int werr = writeLine(STDOUT_FILENO, prefix, plaintext);
      wipe(plaintext);
      if (werr != 0) {
        mu::Fatalf("error writing to stdout: write /dev/stdout: %s", mu::SysError(werr).c_str());
      }
      continue;
    }
    mu::Bytes line = ch->sendQ.Received();
    auto [header, ciphertext] = state.RatchetEncrypt(line);
    wipe(line);
    kelv::PDU pdu{std::move(header), std::move(ciphertext)};
    if (mu::Error err = pdu.Send(*conn); !err.ok()) {
      if (!received && !peer.unanswered.empty()) {
        mu::Die("error sending pdu: %s\n%s", err.c_str(), peer.unanswered.c_str());
      }
      mu::Die("error sending pdu: %s", err.c_str());
    }
    ch->sent.store(true);
  }
  // The readers are not waited for: one may be blocked in a read or a
  // hand-over, and nothing they find from now on is reported. handleConn may
  // still be reading the connection while it is closed; the process ends
  // right after, so its descriptor number is never reused.
  ch->ending.store(true);
  conn->CloseGracefully(kLingerMs);
  mu::Exit(0);
}

}  // namespace chat
