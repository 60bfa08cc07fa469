#include "internal/chat/chat.h"

#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include "internal/chat/chan.h"
#include "internal/chat/lines.h"
#include "internal/chat/task.h"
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

// ConnWriter writes the messages of a PDU to the connection without
// waiting: what the socket does not take at once is kept, in order, and
// written by Flush once the socket is writable again. No other write comes
// between them, as only the loop writes, and it finishes one PDU before it
// goes on.
class ConnWriter : public mu::ByteSink {
 public:
  explicit ConnWriter(tcp::Conn& conn) : conn_(conn) {}

  mu::Error Write(std::span<const uint8_t> msg, bool more) override {
    if (pending_.empty()) {
      auto [n, err] = conn_.TryWrite(msg, more);
      if (!err.ok()) {
        return err;
      }
      msg = msg.subspan(n);
      if (msg.empty()) {
        return {};
      }
    }
    pending_.push_back({mu::Bytes(msg.begin(), msg.end()), more});
    return {};
  }

  bool Pending() const { return !pending_.empty(); }

  // Flush writes what is pending, as far as the socket takes it now.
  mu::Error Flush() {
    while (!pending_.empty()) {
      Message& m = pending_.front();
      auto [n, err] = conn_.TryWrite(m.bytes, m.more);
      if (!err.ok()) {
        return err;
      }
      if (n < m.bytes.size()) {
        m.bytes.erase(m.bytes.begin(), m.bytes.begin() + static_cast<ptrdiff_t>(n));
        return {};
      }
      pending_.pop_front();
    }
    return {};
  }

 private:
  struct Message {
    mu::Bytes bytes;
    bool more;
  };
  tcp::Conn& conn_;
  std::deque<Message> pending_;
};

// Channels joins the two readers to the loop; every hand-over is a
// rendezvous with the loop.
struct Channels {
  explicit Channels(Executor& ex) : mux(ex) {}
  Mux mux;
  Chan<mu::Bytes> sendQ{mux};
  Chan<kelv::PDU> recvQ{mux};
  Chan<Done> done{mux};
};

// handleConn receives PDUs until the connection ends or fails.
Task handleConn(Executor& ex, Channels& ch, tcp::Conn& conn, const std::string& peer_name) {
  kelv::RecvBuffer in(conn);
  kelv::StreamReader r(in);
  for (;;) {
    kelv::PDU pdu;
    auto [progress, err] = kelv::TryReceivePDU(r, pdu);
    if (err.ok() && progress == kelv::Progress::kMore) {
      co_await ex.Readable(conn.fd());
      err = in.Fill();
    }
    if (!err.ok()) {
      mu::Logf("error receiving pdu: %s", err.c_str());
      break;
    }
    if (progress == kelv::Progress::kEnd) {
      mu::Logln({peer_name + " disconnected"});
      break;
    }
    if (progress == kelv::Progress::kDone) {
      co_await ch.recvQ.Send(std::move(pdu));
    }
  }
  co_await ch.done.Send(Done{true});
}

// handleStdin hands over standard input line by line until it ends or
// fails. Standard input stays in blocking mode, as other programs share it:
// it is read only once poll says that a read will not wait.
Task handleStdin(Executor& ex, Channels& ch) {
  FdSource src(STDIN_FILENO, "/dev/stdin");
  LineReader lines(src);
  for (;;) {
    if (!lines.Ready()) {
      co_await ex.Readable(STDIN_FILENO);
      // A read error is what the next line will be.
      (void)lines.Fill();
      continue;
    }
    auto [line, err] = lines.Next();
    if (!err.ok()) {
      mu::Logf("error reading from stdin: %s", err.c_str());
      break;
    }
    if (!line) {
      break;
    }
    co_await ch.sendQ.Send(std::move(*line));
  }
  co_await ch.done.Send(Done{false});
}

// converse is the loop: it owns the state and the writing side of the
// connection, and sets end when it stops.
Task converse(Executor& ex, Channels& ch, kelv::State& state, tcp::Conn& conn,
              const std::string& peer_name, End& end) {
  const std::string prefix = peer_name + ": ";
  ConnWriter out(conn);
  bool sent = false, received = false;
  for (int64_t pass = 0;; pass++) {
    if (mu::Debug) {
      mu::Dlogf("%lld =============================\n%s", static_cast<long long>(pass),
                state.String().c_str());
    }
    Select next(ch.mux,
                {{&ch.done, true}, {&ch.recvQ, true}, {&ch.sendQ, state.HasSendingChain()}});
    const size_t got = co_await next;
    if (got == 0) {
      end.unanswered = ch.done.Received().peer && sent && !received;
      break;
    }
    if (got == 1) {
      kelv::PDU pdu = ch.recvQ.Received();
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
      // on without its reader. Standard output is written in blocking mode:
      // while it does not take the message, the conversation waits.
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
    mu::Bytes line = ch.sendQ.Received();
    auto [header, ciphertext] = state.RatchetEncrypt(line);
    wipe(line);
    kelv::PDU pdu{std::move(header), std::move(ciphertext)};
    mu::Error err = pdu.Send(out);
    while (err.ok() && out.Pending()) {
      co_await ex.Writable(conn.fd());
      err = out.Flush();
    }
    if (!err.ok()) {
      end.err = mu::Error::New("error sending pdu: " + err.text());
      end.unanswered = !received;
      break;
    }
    sent = true;
  }
}

}  // namespace

End Converse(kelv::State state, std::unique_ptr<tcp::Conn> conn, const std::string& peer_name) {
  // Every message brings buffers of up to a line's size that are freed once
  // it is handled. Freed memory is kept for the next message rather than
  // handed back to the system each time, which would cost page faults and
  // TLB flushes per message.
  mallopt(M_TRIM_THRESHOLD, kKeepFreed);
  End end;
  {
    // The readers are tasks beside the loop on this one thread. When the
    // loop ends, they are destroyed wherever they wait: nothing that they
    // would find later is reported.
    Executor ex;
    Channels ch(ex);
    ex.Spawn(handleConn(ex, ch, *conn, peer_name));
    ex.Spawn(handleStdin(ex, ch));
    ex.Run(&ex.Spawn(converse(ex, ch, state, *conn, peer_name, end)));
  }
  if (end.err.ok()) {
    conn->ShutdownAndDrain(kLingerIdleMs, kLingerMaxMs);
  }
  return end;
}

}  // namespace chat
