#include "internal/chat/chat.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/uio.h>
#include <unistd.h>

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

// writeLine writes prefix, text and a newline to fd in one write call, or in
// more only when the system takes part of it, without joining them in a
// buffer first. It returns false when a write fails.
bool writeLine(int fd, std::string_view prefix, std::span<const uint8_t> text) {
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
      return false;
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
  return true;
}

// Channels joins the two readers to the loop; every hand-over is a
// rendezvous with the loop.
struct Channels {
  Mux mux;
  Chan<kelv::Bytes> sendQ{mux};
  Chan<kelv::PDU> recvQ{mux};
  Chan<Signal> done{mux};
};

// handleConn receives PDUs until the connection ends or fails.
void handleConn(Channels& ch, kelv::RecvBuffer& in, const Peer& peer) {
  for (;;) {
    auto [pdu, err] = kelv::ReceivePDU(in);
    if (!err.ok()) {
      mu::Logf("error receiving pdu: %s", err.c_str());
      break;
    }
    if (!pdu) {
      mu::Logln({peer.name + " disconnected"});
      break;
    }
    ch.recvQ.Send(std::move(*pdu));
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
      mu::Logf("error reading from stdin: %s", err.c_str());
      break;
    }
    if (!line) {
      break;
    }
    ch.sendQ.Send(std::move(*line));
  }
  ch.done.Send(Signal{});
}

}  // namespace

kelv::Secret LoadSecretOrDie(const std::string& path) {
  auto [secret, err] = kelv::LoadSecretKey(path);
  if (!err.ok()) {
    mu::Die("error loading secret key from %s: %s", path.c_str(), err.c_str());
  }
  return std::move(secret);
}

kelv::PublicKey LoadBobPubOrDie(const std::string& path) {
  auto [pub, err] = kelv::LoadPubDH(path);
  if (!err.ok()) {
    mu::Die("error loading Bob's public key from %s: %s", path.c_str(), err.c_str());
  }
  return pub;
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
      auto [plaintext, err] = state.RatchetDecrypt(pdu.Header, pdu.Body);
      if (!err.ok()) {
        mu::Die("RatchetDecrypt failed: %s", err.c_str());
      }
      (void)writeLine(STDOUT_FILENO, prefix, plaintext);
      wipe(plaintext);
      continue;
    }
    kelv::Bytes line = ch->sendQ.Received();
    auto [header, ciphertext] = state.RatchetEncrypt(line);
    wipe(line);
    kelv::PDU pdu{std::move(header), std::move(ciphertext)};
    if (kelv::Error err = pdu.Send(*conn); !err.ok()) {
      mu::Die("error sending pdu: %s", err.c_str());
    }
  }
  // The end of the process closes the connection. Closing it here would pull
  // the descriptor from under handleConn, which may be blocked reading it.
  mu::Exit(0);
}

}  // namespace chat
