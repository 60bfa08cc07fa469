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
  kSendFailed,     // a PDU could not be sent
  kOutputFailed,   // a received message could not be written
};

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
};

// Linger bounds the end of a conversation: once it ended, the rest of what
// this side sent and the wait for the peer to close its side too share one
// budget of at most max_ms, and the wait ends after idle_ms without a byte
// from the peer. A peer that is still reading a long backlog keeps sending
// its own lines meanwhile; closing before it is done would reset the
// connection and destroy what it has not read, so the budget is generous.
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
//   ... report end ...
//   talk.Hangup(end);
class Conversation {
 public:
  // Conversation looks at the descriptors (whether each is a terminal, a
  // FIFO, a socket or a file) and gives a terminal or FIFO input a private
  // open file description of its own: construct it before the process is
  // confined. Received messages are shown as "PEER: text"; on a terminal,
  // control characters in them are shown escaped. When the input and the
  // output are one terminal (and TERM is set and not "dumb"), the typed line
  // is edited in raw mode and messages are drawn above it (TerminalInput).
  // The descriptors are not closed, and their file status flags are not
  // changed.
  Conversation(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, std::string peer,
               Linger linger = {});
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Run converses until the first end of either side or the first failure.
  // Lines read before the state has a sending chain wait for it; at most
  // one line is read ahead of what can be sent. Every message received
  // before the end is written out, whatever the end, unless the output
  // itself failed.
  End Run();

  // Hangup ends the connection once the end has been reported. When the
  // input, the peer or a receive ended it, the rest of what this side sent
  // is sent, this side stops sending, so the peer sees a clean end after
  // everything sent, and what the peer still sends is read and dropped
  // until it closes too: closing with unread bytes would reset the
  // connection and destroy what the peer has not read yet. All of that
  // takes at most the linger budget, counted from the end. After a failure
  // nothing more is sent or read.
  void Hangup(const End& end);

  // EditedTerminal is the terminal whose settings and size the line editor
  // reads and sets, or -1 when there is no editor.
  int EditedTerminal() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAT_H_
