// The conversation of one party over one connection: one loop on the calling
// thread polls the connection, the input and, while output waits, the
// descriptors it writes to, and does what is ready. It decrypts and prints
// every PDU that arrives, and encrypts and sends every line of the input
// once a sending chain exists. Each turn handles everything already
// buffered, then writes it with one call per descriptor before it waits
// again: a message is never held back to wait for more.
#ifndef INTERNAL_CHAT_CHAT_H_
#define INTERNAL_CHAT_CHAT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/kelv/state.h"
#include "internal/mu/error.h"
#include "internal/tcp/tcp.h"

namespace chat {

// Why tells what ended a conversation.
enum class Why {
  kInputEnded,     // the input ended
  kInputFailed,    // the input could not be read, or a line was too long
  kPeerEnded,      // the peer closed the connection where a PDU could begin
  kReceiveFailed,  // a PDU could not be received (malformed, cut, reset)
  kDecryptFailed,  // a received PDU did not decrypt
  kRatchetFailed,  // a received PDU's ratchet key could not be used (a low-order point)
  kSendFailed,     // a PDU could not be sent
  kOutputFailed,   // a received message could not be written
};

// Failed tells whether why is a failure, after which nothing more is sent
// or read, rather than an end of either side.
bool Failed(Why why);

// End is how a conversation ended.
struct End {
  Why why = Why::kInputEnded;
  // err is the cause, as the layer below reported it; it is ok when the
  // input or the peer ended.
  mu::Error err;
  // unanswered says that this side had sent and nothing had come back when
  // the peer ended the connection or refused a send: the peer may not have
  // been able to read what was sent.
  bool unanswered = false;
  // unsent counts the typed lines that were read and never sent: a line
  // read ahead, and whole lines still in the input buffer.
  size_t unsent = 0;
  // no_chain says that they waited for the peer's first message, which
  // never came (this side may send only after it).
  bool no_chain = false;
  // input_ended says that this side's input had ended before the
  // conversation did; typed_after_input counts the lines of unsent that
  // were typed on a terminal after that end.
  bool input_ended = false;
  size_t typed_after_input = 0;
  // The hang-up's account. untaken counts the typed lines whose PDUs the
  // connection did not take whole before the linger budget ran out or the
  // peer left. unshown counts the peer's messages that arrived after the end and were
  // not shown: the linger budget ran out, a message failed, or the output
  // did, before they could be.
  size_t untaken = 0;
  size_t unshown = 0;
  // late is a failure that cut the hang-up short (a message that did not
  // decrypt, a ratchet key that could not be used, the output), with its
  // cause in late_err.
  std::optional<Why> late;
  mu::Error late_err;
};

// Linger bounds the end of a conversation. Once it ended, the rest of what
// this side sent, the end of its sending side, and the wait for the peer
// to close its side too share one budget of at most max_ms, counted from
// the start of WriteOut, when the end is known; the wait ends after idle_ms
// without a byte from the peer once this side stopped sending. A peer that
// is still reading a long backlog keeps sending its own lines meanwhile;
// closing before it is done would reset the connection and destroy what it
// has not read, so the budget is generous. Writing this side's output is
// not part of it: the output takes as long as it needs, beside the peer's
// side, never in front of it.
struct Linger {
  int idle_ms = 2000;
  int max_ms = 20000;
};

// Conversation is the loop and what it owns: the ratchet state, the readers
// of the connection and the input, and the writers of both. The caller
// holds it from set-up to hang-up:
//
//   chat::Conversation talk(std::move(state), conn, 0, 1, "alice");
//   sandbox::Confine("bob");   // the constructor looked at the descriptors
//   chat::End end = talk.Run();
//   talk.WriteOut(end);
//   ... report the end ...
//   talk.Hangup(end);
//   ... report what the hang-up could not deliver ...
class Conversation {
 public:
  // Conversation looks at the descriptors (whether each is a terminal, a
  // FIFO, a socket or a file) and gives a terminal or FIFO input and output
  // a private open file description of its own, which does not wait:
  // construct it before the process is confined. Received messages are
  // shown as "PEER: text"; on a terminal, control characters in them are
  // shown escaped. When the input and the output are one terminal (and TERM
  // is set and not "dumb"), the typed line is edited in raw mode and
  // messages are drawn above it (TerminalInput). The descriptors are not
  // closed, and their file status flags are not changed.
  Conversation(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, std::string peer,
               Linger linger = {});
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Run converses until the first end of either side or the first failure.
  // Lines read before the state has a sending chain wait for it; at most
  // one line is read ahead of what can be sent. The messages decrypted
  // before the end may still wait in the output: WriteOut writes them. The
  // keys of the last turn are forgotten before Run returns.
  End Run();

  // WriteOut returns once every message received before the end is
  // written out, or the output failed (after a failure of the output
  // itself, at once). Once the end was no failure, the peer's side of it
  // starts beside the output, as Hangup describes, so that an output that
  // nobody reads costs the peer nothing.
  void WriteOut(End& end);

  // Hangup ends the connection once the end has been reported. After a
  // failure nothing more is sent or read. When the input, the peer or a
  // receive ended the conversation, it does, beside the output, what the
  // peer needs for a clean end within the linger budget: the rest of what
  // this side sent, then the end of this side's sending, then the peer's
  // bytes until it closes too (closing with unread bytes would reset the
  // connection and destroy what the peer has not read yet). While the
  // stream is sound, the messages the peer sent before it learned of the
  // end are decrypted and shown. What did not make it is counted in
  // end.untaken and end.unshown; a failure after the end is end.late.
  void Hangup(End& end);

  // EditedTerminal is the terminal whose settings and size the line editor
  // reads and sets, or -1 when there is no editor.
  int EditedTerminal() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAT_H_
