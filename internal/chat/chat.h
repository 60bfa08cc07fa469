// The conversation of one party over one connection: one loop on the calling
// thread polls the connection, the input and, while output waits, the
// descriptors it writes to, and does what is ready. It decrypts and prints
// every PDU that arrives, and encrypts and sends every line of the input
// once a sending chain exists.
#ifndef INTERNAL_CHAT_CHAT_H_
#define INTERNAL_CHAT_CHAT_H_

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
};

// Converse runs the conversation with the peer called peer ("alice: %s"
// before each received message) over conn, reading lines from in_fd and
// writing received messages to out_fd, until the first end of either side
// or the first failure. Lines read before the state has a sending chain
// wait for it; at most one line is read ahead of what can be sent. The
// descriptors are not closed, and their file status flags are not changed.
End Converse(kelv::State state, tcp::Conn& conn, int in_fd, int out_fd, const std::string& peer);

// Hangup ends the connection after a conversation, once its end has been
// reported. When the input, the peer or a receive ended it, this side stops
// sending at once, so the peer sees a clean end after everything sent, and
// what the peer still sends is read and dropped until it closes too, for at
// most a few seconds: closing with unread bytes would reset the connection
// and destroy what the peer has not read yet. After a failure nothing more
// is sent or read.
void Hangup(tcp::Conn& conn, const End& end);

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAT_H_
