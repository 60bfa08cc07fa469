#include "internal/chat/chat.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/chat/input.h"
#include "internal/chat/lines.h"
#include "internal/chat/terminal.h"
#include "internal/chat/writers.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"
#include "internal/mu/wiped.h"

namespace chat {

namespace {

using Clock = std::chrono::steady_clock;

// While a side has work buffered (Wants::busy), the loop still polls after
// every kTurnsBetweenPolls turns, so that a side whose bytes wait in the system
// is not held up by the other side's buffered ones.
constexpr int kTurnsBetweenPolls = 64;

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
    // receive_ready: receive has work without a read (PDU bytes are
    // buffered, and the output has room).
    bool receive_ready;
    // send_ready: send has work without a read (a line that can be sent
    // now, or input bytes to make one of, and room in the connection's
    // writer).
    bool send_ready;
    // busy: the next turn has work without a read, so it does not wait.
    bool busy() const { return receive_ready || send_ready; }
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
  w.receive_ready = !need_conn_ && out_room;
  w.send_ready = peer_room && (line_ ? state_.HasSendingChain() : !need_input_);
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
    if (w.busy() && ++busy_turns < kTurnsBetweenPolls) {
      continue;
    }
    busy_turns = 0;
    // What the crypto contexts keep of the keys of this turn's messages is
    // wiped before the loop waits: no key outlasts the turn that used it.
    kelv::ForgetUsedKeys();
    pollAndTransfer(w, w.busy() ? 0 : -1);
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
  // No typed text stays in memory while the connection winds down: not in
  // our buffers, nor in the registers and the stack below, where copies of
  // it may outlive them.
  line_.reset();
  lines_.Discard();
  mu::WipeVectorRegisters();
  mu::WipeStack();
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
    end.unshown += out_.Unwritten();
    lateFailure(end, Why::kOutputFailed, std::move(err));
    lg.output_ok = false;
  };
  auto stopSending = [&] {
    end.untaken += to_peer_.Unwritten();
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
