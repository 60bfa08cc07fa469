#include "internal/chat/chat.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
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

// wipe clears a buffer that held plaintext before it is dropped.
template <typename Buffer>
void wipe(Buffer& b) {
  if (!b.empty()) {
    OPENSSL_cleanse(b.data(), b.size());
  }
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

void Converse(kelv::State state, std::unique_ptr<tcp::Conn> conn, const Peer& peer) {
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
      std::string out;
      out.reserve(prefix.size() + plaintext.size() + 1);
      out.append(prefix);
      out.append(plaintext.begin(), plaintext.end());
      out.push_back('\n');
      (void)mu::WriteAll(STDOUT_FILENO, out);
      wipe(plaintext);
      wipe(out);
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
  conn->Close();
  mu::Exit(0);
}

}  // namespace chat
