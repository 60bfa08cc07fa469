#include "internal/chat/chat.h"

#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "internal/chat/input.h"
#include "internal/chat/lines.h"
#include "internal/chat/terminal.h"
#include "internal/chat/visible.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"
#include "internal/mu/wiped.h"

namespace chat {

namespace {

using Clock = std::chrono::steady_clock;

// While both sides have work buffered, the loop still polls after every
// kTurnsBetweenPolls turns, so that a side whose bytes wait in the system
// is not held up by the other side's buffered ones.
constexpr int kTurnsBetweenPolls = 64;

// kBatchBytes is how much a writer gathers before it writes, when more is
// ready: 64 KiB is what a pipe holds by default, so a larger write to a pipe
// would only be split by the kernel, and it bounds the memory of a batch.
// One message may be longer; it is then written by itself.
constexpr size_t kBatchBytes = 64 * 1024;

int millisLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// waitWritable waits until fd is writable, for at most timeout_ms (-1: as
// long as it takes).
void waitWritable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR) {
    mu::Panicf("conversation: poll: %s", mu::SysError(errno).c_str());
  }
}

// ConnWriter gathers the messages of the PDUs that are ready and sends them
// to the connection in one call, without waiting: what the socket does not
// take at once is kept, in order, and sent by Flush once the socket is
// writable again. Its bytes are ciphertext and stream framing only.
class ConnWriter : public mu::ByteSink {
 public:
  explicit ConnWriter(tcp::Conn& conn) : conn_(conn) {}

  mu::Error Write(std::span<const uint8_t> msg, bool) override {
    buf_.insert(buf_.end(), msg.begin(), msg.end());
    return {};
  }

  bool Pending() const { return done_ < buf_.size(); }
  // Blocked says that the socket did not take everything: Flush again once
  // it is writable.
  bool Blocked() const { return blocked_; }
  // Full says that no more PDUs should be gathered before Flush: the batch
  // is big enough, or the socket did not take the last one whole.
  bool Full() const { return blocked_ || buf_.size() - done_ >= kBatchBytes; }

  // Flush sends what is gathered, as far as the socket takes it now.
  mu::Error Flush() {
    if (!Pending()) {
      return {};
    }
    auto [n, err] = conn_.TryWrite(std::span(buf_).subspan(done_), false);
    if (!err.ok()) {
      return err;
    }
    done_ += n;
    blocked_ = Pending();
    if (!blocked_) {
      buf_.clear();
      done_ = 0;
    }
    return {};
  }

 private:
  tcp::Conn& conn_;
  mu::Bytes buf_;
  size_t done_ = 0;  // bytes of buf_ sent so far
  bool blocked_ = false;
};

// Output gathers the received messages that are ready, each as the prefix,
// the text and a newline, and writes them in one call. A descriptor that
// does not wait and is full keeps the rest here for Flush once it is
// writable. With a terminal's line editor, the messages are written through
// it, above the typed line, whole. The buffer is wiped before it is reused
// or freed. Errors read "write NAME: reason".
class Output {
 public:
  Output(int fd, std::string prefix, TerminalInput* editor)
      : fd_(fd),
        name_(mu::DescriptorName(fd)),
        prefix_(std::move(prefix)),
        visible_(isatty(fd) != 0),
        editor_(editor) {}
  ~Output() { clear(); }

  void Add(std::span<const uint8_t> text) {
    buf_.insert(buf_.end(), prefix_.begin(), prefix_.end());
    if (visible_) {
      AppendVisible(buf_, text);
    } else {
      buf_.insert(buf_.end(), text.begin(), text.end());
    }
    buf_.push_back('\n');
  }

  bool Pending() const { return done_ < buf_.size(); }
  // Blocked says that the descriptor did not take everything: Flush again
  // once it is writable.
  bool Blocked() const { return blocked_; }
  bool Full() const { return blocked_ || buf_.size() - done_ >= kBatchBytes; }

  // Flush writes what is gathered, as far as the descriptor takes it now.
  mu::Error Flush() {
    if (!Pending()) {
      return {};
    }
    if (editor_ != nullptr) {
      if (int err = editor_->Above(std::span(buf_).subspan(done_), fd_); err != 0) {
        return fail(err);
      }
      clear();
      return {};
    }
    const iovec rest = {buf_.data() + done_, buf_.size() - done_};
    int err = 0;
    done_ += mu::WriteV(fd_, std::span(&rest, 1), &err);
    if (err != 0 && err != EAGAIN) {
      return fail(err);
    }
    blocked_ = Pending();
    if (!blocked_) {
      clear();
    }
    return {};
  }

 private:
  mu::Error fail(int errnum) const {
    return mu::Error::New("write " + name_ + ": " + mu::SysError(errnum));
  }
  // clear wipes the messages and keeps the memory for the next ones, unless
  // one long message made it large.
  void clear() {
    if (!buf_.empty()) {
      explicit_bzero(buf_.data(), buf_.size());
    }
    buf_.clear();
    if (buf_.capacity() > 4 * kBatchBytes) {
      mu::WipedBytes().swap(buf_);
    }
    done_ = 0;
  }

  int fd_;
  std::string name_;
  std::string prefix_;
  bool visible_;  // a terminal: control characters are escaped
  TerminalInput* editor_;
  mu::WipedBytes buf_;
  size_t done_ = 0;  // bytes of buf_ written so far
  bool blocked_ = false;
};

}  // namespace

class Conversation::Loop {
 public:
  Loop(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, std::string peer, Linger linger)
      : state_(std::move(state)),
        conn_(conn),
        out_fd_(out_fd),
        linger_(linger),
        pdus_(conn),
        input_(in_fd, mu::DescriptorName(in_fd)),
        reader_(input_),
        editor_(TerminalInput::Open(input_, in_fd, out_fd, peer)),
        lines_(editor_ ? static_cast<LineSource&>(*editor_) : reader_),
        to_peer_(conn),
        out_(out_fd, peer + ": ", editor_.get()) {}

  End Run();
  void Hangup(const End& end);
  int EditedTerminal() const { return editor_ ? editor_->fd() : -1; }

 private:
  // Wants is what the loop does next, decided once per turn for both the
  // turn and its wait: each side reads only while its own writer takes
  // more (a received message waits for the output, a typed line for the
  // connection), and neither waits for the other side's writer, so two
  // parties that both send more than the connection holds still take each
  // other's messages.
  struct Wants {
    bool conn;   // read the connection
    bool input;  // read the input
    bool busy;   // buffered work is left: the next turn needs no read
  };
  Wants wants() const;
  // receive handles the PDUs whose bytes are buffered, as long as the
  // output gathers them.
  void receive();
  // send reads one line ahead of what can be sent, and encrypts the lines
  // that are ready once the state has a sending chain, as long as the
  // connection's writer gathers them.
  void send();
  // flush writes what the writers gathered, as far as their descriptors
  // take it now. A blocked writer is left to its POLLOUT.
  void flush();
  // flushOutput and flushToPeer write what one writer gathered; a failure
  // ends the conversation and gives false.
  bool flushOutput();
  bool flushToPeer();
  // pollAndTransfer waits for at most timeout_ms (-1: until something is
  // ready) for what the loop wants and for its writers, then does the reads
  // and writes that are ready.
  void pollAndTransfer(const Wants& w, int timeout_ms);
  // writeOutOutput waits until the output took every message.
  void writeOutOutput();
  void stop(Why why, mu::Error err = {}, bool unanswered = false);
  void trace();

  kelv::State state_;
  tcp::Conn& conn_;
  const int out_fd_;
  const Linger linger_;
  kelv::PDUReader pdus_;
  Input input_;
  LineReader reader_;
  // A terminal that is both the input and the output is edited: the lines
  // then come from its editor.
  std::unique_ptr<TerminalInput> editor_;
  LineSource& lines_;
  ConnWriter to_peer_;
  Output out_;

  std::optional<mu::WipedBytes> line_;  // read ahead, not sent yet
  bool need_conn_ = true;               // the PDU reader waits for bytes
  bool need_input_ = true;              // the line reader waits for bytes
  bool sent_ = false;
  bool received_ = false;
  int64_t pass_ = 0;
  std::optional<End> end_;
  Clock::time_point ended_at_;
};

void Conversation::Loop::stop(Why why, mu::Error err, bool unanswered) {
  if (!end_) {
    end_ = End{why, std::move(err), unanswered};
  }
}

void Conversation::Loop::trace() {
  if (mu::Debug) {
    mu::Dlogf("%lld =============================\n%s", static_cast<long long>(pass_),
              state_.String().c_str());
  }
}

void Conversation::Loop::receive() {
  while (!end_ && !out_.Full()) {
    kelv::PDU pdu;
    auto [progress, err] = pdus_.TryNext(pdu);
    if (!err.ok()) {
      return stop(Why::kReceiveFailed, err, sent_ && !received_);
    }
    need_conn_ = progress == mu::Progress::kMore;
    if (progress == mu::Progress::kEnd) {
      return stop(Why::kPeerEnded, {}, sent_ && !received_);
    }
    if (progress != mu::Progress::kDone) {
      return;
    }
    received_ = true;
    // The body is decrypted in its own buffer, which then holds the plaintext.
    auto [plaintext, derr] = state_.RatchetDecrypt(pdu.Header, std::move(pdu.Body));
    if (!derr.ok()) {
      return stop(Why::kDecryptFailed, derr);
    }
    out_.Add(plaintext);
    pass_++;
    // The trace of a step follows the message it brought.
    if (mu::Debug || out_.Full()) {
      // A message that cannot be shown is lost, and the peer would never
      // know: a failed write ends the conversation rather than letting it
      // go on without its reader.
      if (!flushOutput()) {
        return;
      }
    }
    trace();
  }
}

void Conversation::Loop::send() {
  while (!end_ && !to_peer_.Full()) {
    if (!line_) {
      mu::WipedBytes line;
      auto [progress, err] = lines_.TryNext(line);
      if (!err.ok()) {
        return stop(Why::kInputFailed, err);
      }
      need_input_ = progress == mu::Progress::kMore;
      if (progress == mu::Progress::kEnd) {
        return stop(Why::kInputEnded);
      }
      if (progress != mu::Progress::kDone) {
        return;
      }
      line_ = std::move(line);
    }
    // Lines wait for the sending chain, which the peer's first message brings.
    if (!state_.HasSendingChain()) {
      return;
    }
    auto [header, ciphertext] = state_.RatchetEncrypt(*line_);
    line_.reset();
    // The writer only gathers: a failure comes from its Flush.
    (void)kelv::SendPDU(to_peer_, header, ciphertext);
    sent_ = true;
    pass_++;
    if (mu::Debug) {
      flush();
    }
    trace();
  }
}

bool Conversation::Loop::flushOutput() {
  if (mu::Error err = out_.Flush(); !err.ok()) {
    stop(Why::kOutputFailed, err);
    return false;
  }
  return true;
}

bool Conversation::Loop::flushToPeer() {
  if (mu::Error err = to_peer_.Flush(); !err.ok()) {
    stop(Why::kSendFailed, err, !received_);
    return false;
  }
  return true;
}

void Conversation::Loop::flush() {
  // Only a POLLOUT can unblock a writer: writing to it before would only
  // be told to try again.
  if (!out_.Blocked() && !flushOutput()) {
    return;
  }
  if (!to_peer_.Blocked()) {
    flushToPeer();
  }
}

Conversation::Loop::Wants Conversation::Loop::wants() const {
  const bool out_room = !out_.Full();
  const bool peer_room = !to_peer_.Full();
  Wants w;
  w.conn = need_conn_ && out_room;
  w.input = need_input_ && !line_ && peer_room;
  w.busy =
      (!need_conn_ && out_room) || (peer_room && (line_ ? state_.HasSendingChain() : !need_input_));
  return w;
}

void Conversation::Loop::pollAndTransfer(const Wants& w, int timeout_ms) {
  pollfd fds[4];
  nfds_t n = 0;
  auto add = [&](int fd, short events) -> pollfd* {
    if (events == 0) {
      return nullptr;
    }
    fds[n] = {fd, events, 0};
    return &fds[n++];
  };
  const pollfd* conn = add(
      conn_.fd(), static_cast<short>((to_peer_.Blocked() ? POLLOUT : 0) | (w.conn ? POLLIN : 0)));
  // A terminal's editor reads keys whenever they come, to show them as they
  // are typed, not only when the loop wants a line.
  const pollfd* in = add(input_.fd(), (editor_ ? editor_->WantsKeys() : w.input) ? POLLIN : 0);
  const pollfd* wake = editor_ ? add(editor_->WakeFd(), POLLIN) : nullptr;
  const pollfd* out = add(out_fd_, out_.Blocked() ? POLLOUT : 0);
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
  if (ready(out, POLLOUT) && !flushOutput()) {
    return;
  }
  if (ready(conn, POLLOUT) && !flushToPeer()) {
    return;
  }
  if (ready(conn, POLLIN)) {
    if (mu::Error err = pdus_.Fill(); !err.ok()) {
      return stop(Why::kReceiveFailed, err, sent_ && !received_);
    }
    need_conn_ = false;
  }
  if (ready(wake, POLLIN)) {
    editor_->Wake();
  }
  if (ready(in, POLLIN)) {
    if (mu::Error err = lines_.Fill(); !err.ok()) {
      return stop(Why::kInputFailed, err);
    }
    need_input_ = false;
    if (editor_ && !state_.HasSendingChain()) {
      editor_->NoteHeld(line_ ? 1 : 0);
    }
  }
}

void Conversation::Loop::writeOutOutput() {
  // The output waits as long as it needs, as a blocking one would.
  for (;;) {
    if (mu::Error err = out_.Flush(); !err.ok()) {
      end_ = End{Why::kOutputFailed, err};
      return;
    }
    if (!out_.Pending()) {
      return;
    }
    waitWritable(out_fd_, -1);
  }
}

End Conversation::Loop::Run() {
  trace();
  int busy_turns = 0;
  while (!end_) {
    receive();
    send();
    if (end_) {
      break;
    }
    flush();
    if (end_) {
      break;
    }
    const Wants w = wants();
    if (w.busy && ++busy_turns < kTurnsBetweenPolls) {
      continue;
    }
    busy_turns = 0;
    // What the crypto contexts keep of the keys of this turn's messages is
    // wiped before the loop waits: no key outlasts the turn that used it.
    kelv::ForgetUsedKeys();
    pollAndTransfer(w, w.busy ? 0 : -1);
  }
  kelv::ForgetUsedKeys();
  ended_at_ = Clock::now();
  if (end_->why != Why::kOutputFailed) {
    // Every message received before the end is shown, a failed decryption's
    // stop included.
    writeOutOutput();
  }
  // Lines typed on a terminal and not read yet would go to the shell once
  // the program ends, and run there as commands: they are read now, and
  // counted with the others.
  if (input_.ownTerminal() && end_->why != Why::kInputFailed) {
    for (size_t before = lines_.Buffered();;) {
      if (!lines_.Fill().ok() || lines_.Buffered() == before) {
        break;
      }
      before = lines_.Buffered();
    }
  }
  // After a failed input, what follows the line that failed is no line.
  end_->unsent = (line_ ? 1 : 0) + (end_->why == Why::kInputFailed ? 0 : lines_.Buffered());
  end_->no_chain = end_->unsent > 0 && !state_.HasSendingChain();
  // No typed text stays in memory while the connection winds down.
  line_.reset();
  lines_.Discard();
  return std::move(*end_);
}

void Conversation::Loop::Hangup(const End& end) {
  switch (end.why) {
    case Why::kInputEnded:
    case Why::kInputFailed:
    case Why::kPeerEnded:
    case Why::kReceiveFailed:
      break;
    case Why::kDecryptFailed:
    case Why::kSendFailed:
    case Why::kOutputFailed:
      return;
  }
  const Clock::time_point last = ended_at_ + std::chrono::milliseconds(linger_.max_ms);
  // The rest of what was sent goes first: a peer that ended its side may
  // still be reading until it sees this side's end. One gone for good
  // misses it, as the end says already.
  for (int left = millisLeft(last); to_peer_.Flush().ok() && to_peer_.Pending() && left > 0;
       left = millisLeft(last)) {
    waitWritable(conn_.fd(), left);
  }
  conn_.ShutdownAndDrain(linger_.idle_ms, last);
}

Conversation::Conversation(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd,
                           std::string peer, Linger linger)
    : loop_(
          std::make_unique<Loop>(std::move(state), conn, in_fd, out_fd, std::move(peer), linger)) {}

Conversation::~Conversation() = default;

End Conversation::Run() { return loop_->Run(); }

int Conversation::EditedTerminal() const { return loop_->EditedTerminal(); }

void Conversation::Hangup(const End& end) { loop_->Hangup(end); }

}  // namespace chat
