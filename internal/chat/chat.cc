#include "internal/chat/chat.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/chat/input.h"
#include "internal/chat/lines.h"
#include "internal/chat/reopen.h"
#include "internal/chat/terminal.h"
#include "internal/chat/visible.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/scoped_fd.h"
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

// Batch is what one writer gathered and its descriptor has not taken yet:
// whole units (a PDU, a shown message) in order, how much of them was
// written, and where each unit ends, so that the units never written whole
// can be counted. Its memory is wiped before it is reused or freed.
class Batch {
 public:
  Batch() = default;
  ~Batch() { clear(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Append(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  mu::WipedBytes& buf() { return buf_; }
  // EndUnit marks the end of a unit at the end of what is gathered.
  void EndUnit() { ends_.push_back(buf_.size()); }

  bool Pending() const { return done_ < buf_.size(); }
  // Blocked says that the descriptor did not take everything: write again
  // once it is writable.
  bool Blocked() const { return blocked_; }
  // Full says that no more units should be gathered before a write: the
  // batch is big enough, or the descriptor did not take the last one whole.
  bool Full() const { return blocked_ || buf_.size() - done_ >= kBatchBytes; }
  std::span<const uint8_t> Rest() const { return std::span(buf_).subspan(done_); }
  // Took records that the descriptor took n bytes of Rest(); a batch that
  // was written whole is emptied.
  void Took(size_t n) {
    done_ += n;
    blocked_ = Pending();
    if (!blocked_) {
      clear();
    }
  }
  // Unwritten counts the units that were not written whole.
  size_t Unwritten() const {
    return static_cast<size_t>(ends_.end() - std::upper_bound(ends_.begin(), ends_.end(), done_));
  }

 private:
  // clear wipes the bytes and keeps the memory for the next ones, unless
  // one long unit made it large.
  void clear() {
    if (!buf_.empty()) {
      explicit_bzero(buf_.data(), buf_.size());
    }
    buf_.clear();
    if (buf_.capacity() > 4 * kBatchBytes) {
      mu::WipedBytes().swap(buf_);
    }
    ends_.clear();
    done_ = 0;
  }

  mu::WipedBytes buf_;
  std::vector<size_t> ends_;  // where each unit ends in buf_
  size_t done_ = 0;           // bytes of buf_ written so far
  bool blocked_ = false;
};

// ConnWriter gathers the messages of the PDUs that are ready and sends them
// to the connection in one call, without waiting: what the socket does not
// take at once is kept, in order, and sent by Flush once the socket is
// writable again. Its bytes are ciphertext and stream framing only.
class ConnWriter : public mu::ByteSink {
 public:
  explicit ConnWriter(tcp::Conn& conn) : conn_(conn) {}

  mu::Error Write(std::span<const uint8_t> msg, bool) override {
    batch_.Append(msg);
    return {};
  }
  // EndPDU marks the end of one PDU's messages.
  void EndPDU() { batch_.EndUnit(); }

  bool Pending() const { return batch_.Pending(); }
  bool Blocked() const { return batch_.Blocked(); }
  bool Full() const { return batch_.Full(); }
  // Unsent counts the PDUs that the socket did not take whole.
  size_t Unsent() const { return batch_.Unwritten(); }

  // Flush sends what is gathered, as far as the socket takes it now.
  mu::Error Flush() {
    if (!batch_.Pending()) {
      return {};
    }
    auto [n, err] = conn_.TryWrite(batch_.Rest(), false);
    if (!err.ok()) {
      return err;
    }
    batch_.Took(n);
    return {};
  }

 private:
  tcp::Conn& conn_;
  Batch batch_;
};

// Output gathers the received messages that are ready, each as the prefix,
// the text and a newline, and writes them in one call, without waiting: a
// pipe, FIFO or terminal is written through a private open file
// description that does not wait (see ReopenPrivate), a socket with
// MSG_DONTWAIT. What the descriptor does not take at once is kept here for
// Flush once it is writable. With a terminal's line editor, the messages
// are written through it instead, above the typed line, wrapped, and
// whole. Errors read "write NAME: reason".
class Output {
 public:
  Output(int fd, std::string prefix, TerminalInput* editor)
      : fd_(fd),
        name_(mu::DescriptorName(fd)),
        prefix_(std::move(prefix)),
        visible_(isatty(fd) != 0),
        editor_(editor) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      return;  // the first write reports the descriptor's fault
    }
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode) || visible_) {
      if (own_ = ReopenPrivate(fd, O_WRONLY); own_.ok()) {
        fd_ = own_.get();
      }
    }
  }

  // fd is the descriptor to poll: the private one when there is one.
  int fd() const { return fd_; }

  void Add(std::span<const uint8_t> text) {
    mu::WipedBytes& buf = batch_.buf();
    buf.insert(buf.end(), prefix_.begin(), prefix_.end());
    if (visible_) {
      AppendVisible(buf, text);
    } else {
      buf.insert(buf.end(), text.begin(), text.end());
    }
    buf.push_back('\n');
    batch_.EndUnit();
  }

  bool Pending() const { return batch_.Pending(); }
  bool Blocked() const { return batch_.Blocked(); }
  bool Full() const { return batch_.Full(); }
  // Unshown counts the messages that were not written whole.
  size_t Unshown() const { return batch_.Unwritten(); }

  // Flush writes what is gathered, as far as the descriptor takes it now.
  mu::Error Flush() {
    if (!batch_.Pending()) {
      return {};
    }
    if (editor_ != nullptr) {
      // The editor clears the typed line, writes the messages and draws
      // the line again, all of it: a terminal half written would show the
      // typed line in the middle of a message.
      const std::span<const uint8_t> rest = batch_.Rest();
      if (int err = editor_->Above(rest, fd_); err != 0) {
        return mu::Error::New("write " + name_ + ": " + mu::SysError(err));
      }
      batch_.Took(rest.size());
      return {};
    }
    int err = 0;
    const size_t n = writeSome(batch_.Rest(), &err);
    if (err != 0 && err != EAGAIN) {
      return mu::Error::New("write " + name_ + ": " + mu::SysError(err));
    }
    batch_.Took(n);
    return {};
  }

  // writeSome writes what of b the descriptor takes now and returns how
  // much that was; *err is 0 when it took all of it, EAGAIN when it was
  // full, or the error of the failed write.
  size_t writeSome(std::span<const uint8_t> b, int* err) const {
    if (!socket_) {
      return mu::WriteSome(fd_, b, err);
    }
    size_t done = 0;
    *err = 0;
    while (done < b.size()) {
      const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        *err = errno == EWOULDBLOCK ? EAGAIN : errno;
        break;
      }
    }
    return done;
  }

  // WriteOutBeforeStop writes what is gathered, waiting as long as the
  // descriptor needs, with nothing but write and poll: it runs while the
  // process stops after an internal failure, and allocates nothing. It
  // gives up at the first failure.
  void WriteOutBeforeStop() {
    for (std::span<const uint8_t> rest = batch_.Rest(); !rest.empty();) {
      const ssize_t n = socket_ ? send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL)
                                : write(fd_, rest.data(), rest.size());
      if (n > 0) {
        rest = rest.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        pollfd p = {fd_, POLLOUT, 0};
        (void)poll(&p, 1, -1);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }

 private:
  int fd_;  // the descriptor written: own_ when there is one
  mu::ScopedFD own_;
  bool socket_ = false;
  std::string name_;
  std::string prefix_;
  bool visible_;  // a terminal: control characters are escaped
  Batch batch_;
  TerminalInput* editor_;  // the terminal's line editor, or null
};

}  // namespace

class Conversation::Loop {
 public:
  Loop(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, std::string peer, Linger linger)
      : state_(std::move(state)),
        conn_(conn),
        linger_(linger),
        pdus_(conn),
        input_(in_fd, mu::DescriptorName(in_fd)),
        reader_(input_),
        editor_(TerminalInput::Open(input_, in_fd, out_fd, peer)),
        lines_(editor_ ? static_cast<LineSource&>(*editor_) : reader_),
        to_peer_(conn),
        out_(out_fd, peer + ": ", editor_.get()) {
    mu::SetPanicHook(&Loop::beforeStop, this);
  }
  ~Loop() { mu::ClearPanicHook(this); }

  End Run();
  void WriteOut(End& end);
  void Hangup(End& end);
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
  // decrypt opens one received PDU. A failure that the peer caused comes
  // back as a value, with what it ends in *why: a ratchet key that cannot
  // be used (kRatchetFailed) or a message that does not decrypt
  // (kDecryptFailed).
  mu::Result<mu::WipedBytes> decrypt(kelv::PDU& pdu, Why* why);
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
  // writeOutOutput waits until the output took every message, or failed.
  mu::Error writeOutOutput();
  // linger is the end after an end that is no failure: see Hangup. With
  // until_written it returns once the output took every message, or
  // failed; called again, it goes on where it stopped.
  void linger(End& end, bool until_written);
  // receiveLate handles the PDUs that arrived after the end and are
  // buffered: shown while showing_ holds and the output gathers them (or
  // whatever the output holds, with all), counted in end.unshown once
  // showing_ does not hold. It gives false once the peer's stream ended or
  // broke.
  bool receiveLate(End& end, bool all = false);
  // countUnread counts the whole PDUs that are buffered, and those in what
  // the socket holds now when fill is set, as not shown.
  void countUnread(End& end, bool fill);
  // lateFailure records the first failure after the end; nothing after it
  // is shown.
  void lateFailure(End& end, Why why, mu::Error err);
  void stop(Why why, mu::Error err = {}, bool unanswered = false);
  void trace();
  // beforeStop is the panic hook: a process that stops after an internal
  // failure (the crypto library or the system failed, not the peer) still
  // shows the messages decrypted before it. Writing bytes already
  // formatted is safe after such a failure; nothing else is done.
  // With a terminal's line editor, the typed line is cleared first, and the
  // messages are written as they are, unwrapped; the terminal's settings are
  // given back after them, as the process stops.
  static void beforeStop(void* self) {
    Loop* loop = static_cast<Loop*>(self);
    if (loop->editor_) {
      loop->editor_->ClearForStop();
    }
    loop->out_.WriteOutBeforeStop();
  }

  kelv::State state_;
  tcp::Conn& conn_;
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
  bool showing_ = true;  // after the end: messages are still shown
  int64_t pass_ = 0;
  std::optional<End> end_;

  // Lingering is where the end of the connection stands.
  struct Lingering {
    bool started = false;
    Clock::time_point last;   // the end of the budget
    Clock::time_point quiet;  // when the peer's silence ends the wait
    bool sending = true;      // PDUs or the end of this side's sending are to go
    bool reading = true;      // the peer may still send
    bool output_ok = true;
  };
  Lingering lg_;
};

bool Failed(Why why) {
  switch (why) {
    case Why::kInputEnded:
    case Why::kInputFailed:
    case Why::kPeerEnded:
    case Why::kReceiveFailed:
      return false;
    case Why::kDecryptFailed:
    case Why::kRatchetFailed:
    case Why::kSendFailed:
    case Why::kOutputFailed:
      return true;
  }
  return true;
}

void Conversation::Loop::stop(Why why, mu::Error err, bool unanswered) {
  if (!end_) {
    end_.emplace();
    end_->why = why;
    end_->err = std::move(err);
    end_->unanswered = unanswered;
  }
}

void Conversation::Loop::trace() {
  if (mu::Debug) {
    mu::Dlogf("%lld =============================\n%s", static_cast<long long>(pass_),
              state_.String().c_str());
  }
}

mu::Result<mu::WipedBytes> Conversation::Loop::decrypt(kelv::PDU& pdu, Why* why) {
  // A low-order ratchet key is the peer's doing, like a forged message: it
  // ends the conversation in order, after every message before it is shown.
  if (state_.NeedsDHRatchet(pdu.Header)) {
    if (mu::Error err = state_.DHRatchet(pdu.Header); !err.ok()) {
      *why = Why::kRatchetFailed;
      return {{}, err};
    }
  }
  // The body is decrypted in its own buffer, which then holds the plaintext.
  *why = Why::kDecryptFailed;
  return state_.RatchetDecrypt(pdu.Header, std::move(pdu.Body));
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
    Why why;
    auto [plaintext, derr] = decrypt(pdu, &why);
    if (!derr.ok()) {
      return stop(why, derr);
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
    to_peer_.EndPDU();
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
  const pollfd* out = add(out_.fd(), out_.Blocked() ? POLLOUT : 0);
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

mu::Error Conversation::Loop::writeOutOutput() {
  // The output waits as long as it needs, as a blocking one would.
  for (;;) {
    if (mu::Error err = out_.Flush(); !err.ok()) {
      return err;
    }
    if (!out_.Pending()) {
      return {};
    }
    waitWritable(out_.fd(), -1);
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
  end_->input_ended = lines_.SourceEnded();
  // Lines typed on a terminal and not read yet would go to the shell once
  // the program ends, and run there as commands: they are read now, and
  // counted with the others.
  const size_t read_before = lines_.Buffered();
  if (input_.ownTerminal() && end_->why != Why::kInputFailed) {
    for (size_t before = read_before;;) {
      if (!lines_.Fill().ok() || lines_.Buffered() == before) {
        break;
      }
      before = lines_.Buffered();
    }
  }
  if (end_->input_ended) {
    end_->typed_after_input = lines_.Buffered() - read_before;
  }
  // After a failed input, what follows the line that failed is no line.
  end_->unsent = (line_ ? 1 : 0) + (end_->why == Why::kInputFailed ? 0 : lines_.Buffered());
  end_->no_chain = end_->unsent > 0 && !state_.HasSendingChain();
  // No typed text stays in memory while the connection winds down.
  line_.reset();
  lines_.Discard();
  return *end_;
}

void Conversation::Loop::WriteOut(End& end) {
  if (!Failed(end.why)) {
    linger(end, /*until_written=*/true);
  } else if (end.why != Why::kOutputFailed) {
    // Every message received before a failure is shown. Should the output
    // fail as well, the first failure is the one that ended the
    // conversation, and the one reported.
    (void)writeOutOutput();
  }
}

void Conversation::Loop::Hangup(End& end) {
  if (!Failed(end.why)) {
    linger(end, /*until_written=*/false);
  }
}

void Conversation::Loop::lateFailure(End& end, Why why, mu::Error err) {
  if (!end.late) {
    end.late = why;
    end.late_err = std::move(err);
  }
  showing_ = false;
}

bool Conversation::Loop::receiveLate(End& end, bool all) {
  while (all || !showing_ || !out_.Full()) {
    kelv::PDU pdu;
    auto [progress, err] = pdus_.TryNext(pdu);
    if (!err.ok() || progress == mu::Progress::kEnd) {
      return false;
    }
    if (progress != mu::Progress::kDone) {
      return true;
    }
    if (!showing_) {
      end.unshown++;
      continue;
    }
    Why why;
    auto [plaintext, derr] = decrypt(pdu, &why);
    if (!derr.ok()) {
      lateFailure(end, why, derr);
      end.unshown++;
      continue;
    }
    out_.Add(plaintext);
  }
  return true;
}

void Conversation::Loop::countUnread(End& end, bool fill) {
  // At most this many fills, 4 MiB of what the peer sent: a peer that
  // never stops cannot hold the end.
  constexpr int kMaxFills = 64;
  for (int fills = 0;; fills++) {
    for (;;) {
      kelv::PDU pdu;
      auto [progress, err] = pdus_.TryNext(pdu);
      if (!err.ok() || progress == mu::Progress::kEnd) {
        return;
      }
      if (progress != mu::Progress::kDone) {
        break;
      }
      end.unshown++;
    }
    pollfd p = {conn_.fd(), POLLIN, 0};
    if (!fill || fills == kMaxFills || poll(&p, 1, 0) <= 0 || !pdus_.Fill().ok()) {
      return;
    }
  }
}

void Conversation::Loop::linger(End& end, bool until_written) {
  // The messages of the peer's stream are still decrypted and shown after
  // an end of the input; after the peer's end there are none, and after a
  // failed receive the rest is no stream, only bytes to drain.
  const bool stream = end.why == Why::kInputEnded || end.why == Why::kInputFailed;
  Lingering& lg = lg_;
  if (!lg.started) {
    lg.started = true;
    lg.last = Clock::now() + std::chrono::milliseconds(linger_.max_ms);
    lg.quiet = lg.last;
  }
  const auto idle = std::chrono::milliseconds(linger_.idle_ms);
  auto failOutput = [&](mu::Error err) {
    // The messages that the output did not take are not shown either.
    end.unshown += out_.Unshown();
    lateFailure(end, Why::kOutputFailed, std::move(err));
    lg.output_ok = false;
  };
  auto stopSending = [&] {
    end.untaken += to_peer_.Unsent();
    lg.sending = false;
  };
  for (;;) {
    if (lg.sending && !to_peer_.Blocked()) {
      if (!to_peer_.Flush().ok()) {
        stopSending();  // the peer is gone: it misses the rest
      } else if (!to_peer_.Pending()) {
        conn_.CloseWrite();
        lg.sending = false;
        lg.quiet = Clock::now() + idle;
      }
    }
    // The peer's messages wait while this side's last ones go: the peer may
    // still be reading, and the budget is spent on it first.
    if (lg.reading && stream && !lg.sending && !receiveLate(end)) {
      lg.reading = false;
    }
    if (lg.output_ok && !out_.Blocked()) {
      if (mu::Error err = out_.Flush(); !err.ok()) {
        failOutput(std::move(err));
      }
    }
    const bool output_left = lg.output_ok && out_.Pending();
    const bool peer_side = lg.sending || lg.reading;
    if (!output_left && (until_written || !peer_side)) {
      break;
    }
    // The budget bounds the peer's side only; the output goes on after it.
    const Clock::time_point now = Clock::now();
    if (peer_side && (now >= lg.last || (!lg.sending && now >= lg.quiet))) {
      if (lg.sending) {
        stopSending();
      }
      // What is buffered is shown all the same: it is here already. What
      // the socket still holds when the budget ran out is only counted.
      if (lg.reading && stream && receiveLate(end, /*all=*/true)) {
        countUnread(end, now >= lg.last);
      }
      lg.reading = false;
      continue;
    }
    // Reading waits while shown messages wait for the output; the peer's
    // silence is timed only while this side waits for its bytes.
    const bool read = lg.reading && !lg.sending && (!stream || !showing_ || !out_.Full());
    if (!read) {
      lg.quiet = std::max(lg.quiet, now + idle);
    }
    kelv::ForgetUsedKeys();
    pollfd fds[2];
    nfds_t n = 0;
    const short conn_events = static_cast<short>((lg.sending ? POLLOUT : 0) | (read ? POLLIN : 0));
    if (conn_events != 0) {
      fds[n++] = {conn_.fd(), conn_events, 0};
    }
    if (output_left) {
      fds[n++] = {out_.fd(), POLLOUT, 0};
    }
    const int timeout =
        peer_side ? millisLeft(lg.sending ? lg.last : std::min(lg.last, lg.quiet)) : -1;
    if (poll(fds, n, timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      mu::Panicf("conversation: poll: %s", mu::SysError(errno).c_str());
    }
    if (output_left && fds[n - 1].revents != 0) {
      if (mu::Error err = out_.Flush(); !err.ok()) {
        failOutput(std::move(err));
      }
    }
    if (conn_events == 0 || fds[0].revents == 0) {
      continue;
    }
    if (lg.sending && !to_peer_.Flush().ok()) {
      stopSending();
    }
    if (read && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      lg.quiet = Clock::now() + idle;
      if (stream) {
        if (!pdus_.Fill().ok()) {
          lg.reading = false;
        }
      } else if (auto [got, err] = conn_.Discard(); !err.ok() || got == 0) {
        lg.reading = false;
      }
    }
  }
  kelv::ForgetUsedKeys();
}

Conversation::Conversation(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd,
                           std::string peer, Linger linger)
    : loop_(
          std::make_unique<Loop>(std::move(state), conn, in_fd, out_fd, std::move(peer), linger)) {}

Conversation::~Conversation() = default;

End Conversation::Run() { return loop_->Run(); }

void Conversation::WriteOut(End& end) { loop_->WriteOut(end); }

void Conversation::Hangup(End& end) { loop_->Hangup(end); }

int Conversation::EditedTerminal() const { return loop_->EditedTerminal(); }

}  // namespace chat
