#include "internal/chat/chat.h"

#include <malloc.h>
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

#include <openssl/crypto.h>

#include "internal/chat/chan.h"
#include "internal/chat/lines.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/stream.h"
#include "internal/mu/mu.h"

namespace chat {

namespace {

// Done is the signal of a reader that has ended; peer says that it was
// the connection reader.
struct Done {
  bool peer = false;
};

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

// At the end of a conversation, after this side has stopped sending, the
// peer is given kLingerIdleMs of silence, and at most kLingerMaxMs in all, to
// close its side too.
constexpr int kLingerIdleMs = 2000;
constexpr int kLingerMaxMs = 10000;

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
  Chan<Done> done{mux};
  // ending is set once the loop has taken the first done: what a reader
  // finds after that is not reported.
  std::atomic<bool> ending{false};
};

// handleConn receives PDUs until the connection ends or fails.
void handleConn(Channels& ch, kelv::RecvBuffer& in, const std::string& peer_name) {
  for (;;) {
    auto [pdu, err] = kelv::ReceivePDU(in);
    if (ch.ending.load()) {
      break;
    }
    if (!err.ok()) {
      mu::Logf("error receiving pdu: %s", err.c_str());
      break;
    }
    if (!pdu) {
      mu::Logln({peer_name + " disconnected"});
      break;
    }
    ch.recvQ.Send(std::move(*pdu));
  }
  ch.done.Send(Done{true});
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
  ch.done.Send(Done{false});
}

}  // namespace

End Converse(kelv::State state, std::unique_ptr<tcp::Conn> conn, const std::string& peer_name) {
  // Every message brings buffers of up to a line's size that are freed once
  // it is handled. Freed memory is kept for the next message rather than
  // handed back to the system each time, which would cost page faults and
  // TLB flushes per message.
  mallopt(M_TRIM_THRESHOLD, kKeepFreed);
  // The channels, the connection and its receive buffer outlive this
  // function: the process ends without waiting for a reader that may still
  // be blocked on them.
  auto* ch = new Channels;
  tcp::Conn* c = conn.release();
  auto* in = new kelv::RecvBuffer(*c);
  std::thread(handleConn, std::ref(*ch), std::ref(*in), peer_name).detach();
  std::thread(handleStdin, std::ref(*ch)).detach();

  const std::string prefix = peer_name + ": ";
  bool sent = false, received = false;
  End end;
  for (int64_t pass = 0;; pass++) {
    if (mu::Debug) {
      mu::Dlogf("%lld =============================\n%s", static_cast<long long>(pass),
                state.String().c_str());
    }
    const size_t got = Select::Wait(
        ch->mux, {{&ch->done, true}, {&ch->recvQ, true}, {&ch->sendQ, state.HasSendingChain()}});
    if (got == 0) {
      end.unanswered = ch->done.Received().peer && sent && !received;
      break;
    }
    if (got == 1) {
      kelv::PDU pdu = ch->recvQ.Received();
      received = true;
      // The body is decrypted in its own buffer, which then holds the
      // plaintext.
      auto [plaintext, err] = state.RatchetDecrypt(pdu.Header, std::move(pdu.Body));
      if (!err.ok()) {
        end.err = mu::Error::New("RatchetDecrypt failed: " + err.text());
        break;
      }
      // A message that cannot be shown is lost, and the peer would never
      // know: a failed write ends the conversation instead of letting it go
      // on without its reader.
      const int werr = writeLine(STDOUT_FILENO, prefix, plaintext);
      wipe(plaintext);
      if (werr != 0) {
        end.err =
            mu::Error::New("error writing to stdout: write /dev/stdout: " + mu::SysError(werr));
        end.output_failed = true;
        break;
      }
      continue;
    }
    mu::Bytes line = ch->sendQ.Received();
    auto [header, ciphertext] = state.RatchetEncrypt(line);
    wipe(line);
    kelv::PDU pdu{std::move(header), std::move(ciphertext)};
    if (mu::Error err = pdu.Send(*c); !err.ok()) {
      end.err = mu::Error::New("error sending pdu: " + err.text());
      end.unanswered = !received;
      break;
    }
    sent = true;
  }
  // Nothing that a reader finds from now on is reported.
  ch->ending.store(true);
  if (end.err.ok()) {
    c->ShutdownAndDrain(kLingerIdleMs, kLingerMaxMs);
  }
  return end;
}

}  // namespace chat
