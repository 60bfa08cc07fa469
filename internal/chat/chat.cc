#include "internal/chat/chat.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "internal/chat/input.h"
#include "internal/chat/lines.h"
#include "internal/kelv/pdu.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"
#include "internal/mu/wiped.h"

namespace chat {

namespace {

// At the end of a conversation, after this side has stopped sending, the
// peer is given kLingerIdleMs of silence, and at most kLingerMaxMs in all, to
// close its side too.
constexpr int kLingerIdleMs = 2000;
constexpr int kLingerMaxMs = 10000;

// While both sides have work buffered, the loop still polls after every
// kTurnsBetweenPolls turns, so that a side whose bytes wait in the system
// is not held up by the other side's buffered ones.
constexpr int kTurnsBetweenPolls = 64;

// ConnWriter writes the messages of a PDU to the connection without
// waiting: what the socket does not take at once is kept, in order, and
// written by Flush once the socket is writable again. Nothing else is
// written before the pending bytes are gone.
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
    mu::Bytes bytes;  // ciphertext and stream framing only
    bool more;
  };
  tcp::Conn& conn_;
  std::deque<Message> pending_;
};

// Output writes each received message to a descriptor as the prefix, the
// text and a newline, in one write when the descriptor takes it whole. A
// descriptor that does not wait and is full leaves the rest here, in wiped
// memory, for Flush once it is writable. Errors read "write NAME: reason".
class Output {
 public:
  Output(int fd, std::string prefix)
      : fd_(fd), name_(mu::DescriptorName(fd)), prefix_(std::move(prefix)) {}

  bool Pending() const { return done_ < pending_.size(); }

  // REQUIRES: !Pending()
  mu::Error Write(std::span<const uint8_t> text) {
    char newline = '\n';
    const iovec parts[3] = {
        {prefix_.data(), prefix_.size()},
        {const_cast<uint8_t*>(text.data()), text.size()},
        {&newline, 1},
    };
    int err = 0;
    size_t n = mu::WriteV(fd_, parts, &err);
    if (err == 0) {
      return {};
    }
    if (err != EAGAIN) {
      return fail(err);
    }
    pending_.reserve(prefix_.size() + text.size() + 1 - n);
    for (const iovec& part : parts) {
      const auto* p = static_cast<const uint8_t*>(part.iov_base);
      const size_t skip = n < part.iov_len ? n : part.iov_len;
      pending_.insert(pending_.end(), p + skip, p + part.iov_len);
      n -= skip;
    }
    done_ = 0;
    return {};
  }

  // Flush writes what is pending, as far as the descriptor takes it now.
  mu::Error Flush() {
    const iovec rest = {pending_.data() + done_, pending_.size() - done_};
    int err = 0;
    done_ += mu::WriteV(fd_, std::span(&rest, 1), &err);
    if (err != 0 && err != EAGAIN) {
      return fail(err);
    }
    if (!Pending()) {
      mu::WipedBytes().swap(pending_);
      done_ = 0;
    }
    return {};
  }

 private:
  mu::Error fail(int errnum) const {
    return mu::Error::New("write " + name_ + ": " + mu::SysError(errnum));
  }

  int fd_;
  std::string name_;
  std::string prefix_;
  mu::WipedBytes pending_;
  size_t done_ = 0;  // bytes of pending_ written so far
};

// Conversation is the loop and what it owns: the ratchet state, the readers
// of the connection and the input, and the writers of both.
class Conversation {
 public:
  Conversation(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, const std::string& peer)
      : state_(std::move(state)),
        conn_(conn),
        in_fd_(in_fd),
        out_fd_(out_fd),
        pdus_(conn),
        input_(in_fd, mu::DescriptorName(in_fd)),
        lines_(input_),
        to_peer_(conn),
        out_(out_fd, peer + ": ") {}

  End Run();

 private:
  // receive handles one PDU, when its bytes are buffered. It returns
  // whether it did. REQUIRES: !out_.Pending()
  bool receive();
  // sendLine reads one line ahead of what can be sent, and sends it once
  // the state has a sending chain. It returns whether it did either.
  // REQUIRES: !to_peer_.Pending()
  bool sendLine();
  // finishWrites writes what the writers still hold at a normal end: the
  // rest of a message, which would otherwise be lost, and the rest of a
  // PDU, so that the peer does not see one cut short.
  void finishWrites();
  // wait polls what the loop waits for, for at most timeout_ms (-1: until
  // something is ready), and does the reads and writes that are ready.
  void wait(int timeout_ms);
  void stop(Why why, mu::Error err = {}, bool unanswered = false);
  void trace();

  kelv::State state_;
  tcp::Conn& conn_;
  const int in_fd_;
  const int out_fd_;
  kelv::PDUReader pdus_;
  Input input_;
  LineReader lines_;
  ConnWriter to_peer_;
  Output out_;

  std::optional<mu::WipedBytes> line_;  // read ahead, not sent yet
  bool need_conn_ = false;              // the PDU reader waits for bytes
  bool need_input_ = false;             // the line reader waits for bytes
  bool sent_ = false;
  bool received_ = false;
  int64_t pass_ = 0;
  std::optional<End> end_;
};

void Conversation::stop(Why why, mu::Error err, bool unanswered) {
  end_ = End{why, std::move(err), unanswered};
}

void Conversation::trace() {
  if (mu::Debug) {
    mu::Dlogf("%lld =============================\n%s", static_cast<long long>(pass_),
              state_.String().c_str());
  }
}

bool Conversation::receive() {
  kelv::PDU pdu;
  auto [progress, err] = pdus_.TryNext(pdu);
  if (!err.ok()) {
    stop(Why::kReceiveFailed, err, sent_ && !received_);
    return false;
  }
  need_conn_ = progress == kelv::Progress::kMore;
  if (progress == kelv::Progress::kEnd) {
    stop(Why::kPeerEnded, {}, sent_ && !received_);
  }
  if (progress != kelv::Progress::kDone) {
    return false;
  }
  received_ = true;
  // The body is decrypted in its own buffer, which then holds the plaintext.
  auto [plaintext, derr] = state_.RatchetDecrypt(pdu.Header, std::move(pdu.Body));
  if (!derr.ok()) {
    stop(Why::kDecryptFailed, derr);
    return true;
  }
  // A message that cannot be shown is lost, and the peer would never know:
  // a failed write ends the conversation rather than letting it go on
  // without its reader.
  if (mu::Error werr = out_.Write(plaintext); !werr.ok()) {
    stop(Why::kOutputFailed, werr);
    return true;
  }
  pass_++;
  trace();
  return true;
}

bool Conversation::sendLine() {
  bool took = false;
  if (!line_) {
    need_input_ = !lines_.Ready();
    if (need_input_) {
      return false;
    }
    auto [line, err] = lines_.Next();
    if (!err.ok()) {
      stop(Why::kInputFailed, err);
      return false;
    }
    if (!line) {
      stop(Why::kInputEnded);
      return false;
    }
    line_ = std::move(line);
    took = true;
  }
  // Lines wait for the sending chain, which the peer's first message brings.
  if (!state_.HasSendingChain()) {
    return took;
  }
  auto [header, ciphertext] = state_.RatchetEncrypt(*line_);
  line_.reset();
  if (mu::Error err = kelv::SendPDU(to_peer_, header, ciphertext); !err.ok()) {
    stop(Why::kSendFailed, err, !received_);
    return true;
  }
  sent_ = true;
  pass_++;
  trace();
  return true;
}

void Conversation::wait(int timeout_ms) {
  pollfd fds[3];
  nfds_t n = 0;
  auto add = [&](int fd, short events) -> pollfd* {
    if (events == 0) {
      return nullptr;
    }
    fds[n] = {fd, events, 0};
    return &fds[n++];
  };
  // Each side reads only while its own writer is free: a received message
  // waits for the output, a typed line for the connection. Neither waits
  // for the other side's writer, so two parties that both send more than
  // the connection holds still take each other's messages.
  const pollfd* conn =
      add(conn_.fd(), static_cast<short>((to_peer_.Pending() ? POLLOUT : 0) |
                                         (!out_.Pending() && need_conn_ ? POLLIN : 0)));
  const pollfd* in = add(in_fd_, !to_peer_.Pending() && !line_ && need_input_ ? POLLIN : 0);
  const pollfd* out = add(out_fd_, out_.Pending() ? POLLOUT : 0);
  if (n == 0) {
    // Every reader has buffered work: there is nothing to look at yet.
    if (timeout_ms == 0) {
      return;
    }
    mu::Panicf("conversation: nothing to wait for");
  }
  if (poll(fds, n, timeout_ms) < 0) {
    if (errno == EINTR) {
      return;
    }
    mu::Panicf("conversation: poll: %s", mu::SysError(errno).c_str());
  }
  // A descriptor in error or hung up is handed to the call that was
  // waiting for it, which reports what happened.
  constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;
  auto ready = [](const pollfd* p, short event) {
    return p != nullptr && (p->events & event) != 0 && (p->revents & (event | kTrouble)) != 0;
  };
  if (ready(out, POLLOUT)) {
    if (mu::Error err = out_.Flush(); !err.ok()) {
      return stop(Why::kOutputFailed, err);
    }
  }
  if (ready(conn, POLLOUT)) {
    if (mu::Error err = to_peer_.Flush(); !err.ok()) {
      return stop(Why::kSendFailed, err, !received_);
    }
  }
  if (ready(conn, POLLIN)) {
    if (mu::Error err = pdus_.Fill(); !err.ok()) {
      return stop(Why::kReceiveFailed, err, sent_ && !received_);
    }
  }
  if (ready(in, POLLIN)) {
    if (mu::Error err = lines_.Fill(); !err.ok()) {
      return stop(Why::kInputFailed, err);
    }
  }
}

void Conversation::finishWrites() {
  switch (end_->why) {
    case Why::kDecryptFailed:
    case Why::kSendFailed:
    case Why::kOutputFailed:
      return;
    default:
      break;
  }
  // The output waits as long as it needs, as a blocking one would; the
  // peer, which ended or failed, gets as long as a lingering close.
  using Clock = std::chrono::steady_clock;
  const auto last = Clock::now() + std::chrono::milliseconds(kLingerMaxMs);
  bool to_peer = to_peer_.Pending();
  while (out_.Pending() || to_peer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(last - Clock::now()).count();
    if (to_peer && left <= 0) {
      to_peer = false;
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_.Pending()) {
      fds[n++] = {out_fd_, POLLOUT, 0};
    }
    if (to_peer) {
      fds[n++] = {conn_.fd(), POLLOUT, 0};
    }
    const int ready = poll(fds, n, to_peer ? static_cast<int>(left) : -1);
    if (ready < 0 && errno != EINTR) {
      mu::Panicf("conversation: poll: %s", mu::SysError(errno).c_str());
    }
    if (ready <= 0) {
      continue;
    }
    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == out_fd_ && out_.Pending()) {
        if (mu::Error err = out_.Flush(); !err.ok()) {
          return stop(Why::kOutputFailed, err);
        }
      } else if (to_peer) {
        // A peer that is gone misses the rest, as the end says already.
        to_peer = to_peer_.Flush().ok() && to_peer_.Pending();
      }
    }
  }
}

End Conversation::Run() {
  trace();
  int busy_turns = 0;
  while (!end_) {
    bool busy = false;
    if (!out_.Pending()) {
      busy = receive();
    }
    if (!end_ && !to_peer_.Pending()) {
      busy = sendLine() || busy;
    }
    if (end_) {
      break;
    }
    if (busy && ++busy_turns < kTurnsBetweenPolls) {
      continue;
    }
    busy_turns = 0;
    wait(busy ? 0 : -1);
  }
  finishWrites();
  return std::move(*end_);
}

}  // namespace

End Converse(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, const std::string& peer) {
  return Conversation(std::move(state), conn, in_fd, out_fd, peer).Run();
}

void Hangup(tcp::Conn& conn, const End& end) {
  switch (end.why) {
    case Why::kInputEnded:
    case Why::kInputFailed:
    case Why::kPeerEnded:
    case Why::kReceiveFailed:
      conn.ShutdownAndDrain(kLingerIdleMs, kLingerMaxMs);
      break;
    case Why::kDecryptFailed:
    case Why::kSendFailed:
    case Why::kOutputFailed:
      break;
  }
}

}  // namespace chat
