// The conversation of one party over one connection: handleConn hands every
// received PDU to the loop on recvQ, handleStdin hands every typed line to the
// loop on sendQ, and each signals done when it ends. The loop owns the ratchet
// state and the writing side of the connection; it decrypts and prints what
// arrives and encrypts and sends what is typed, once a sending chain exists.
// The two readers and the loop are tasks on the calling thread (task.h).
#ifndef INTERNAL_CHAT_CHAT_H_
#define INTERNAL_CHAT_CHAT_H_

#include <memory>
#include <string>

#include "internal/kelv/state.h"
#include "internal/mu/error.h"
#include "internal/tcp/tcp.h"

namespace chat {

// End tells how a conversation ended.
struct End {
  // err is the failure that stopped the conversation, with its whole text
  // ("RatchetDecrypt failed: ...", "error sending pdu: ...", "error writing
  // to stdout: ..."); it is ok when a reader ended.
  mu::Error err;
  // output_failed says that err is a failed write of a received message to
  // standard output, which the process log reports.
  bool output_failed = false;
  // unanswered says that this side had sent and nothing had come back when
  // the peer ended the connection or refused a send: the peer may not have
  // been able to read what was sent.
  bool unanswered = false;
};

// Converse runs the conversation with the peer called peer_name ("alice:
// %s" before a received message, "alice disconnected" at a clean end) until
// either reader ends or a failure stops it. At the end of a reader it ends
// the connection in order (tcp::Conn::ShutdownAndDrain). It returns how the
// conversation ended, once the connection is closed; a reader still waiting
// then is dropped, and nothing that it would find is reported.
End Converse(kelv::State state, std::unique_ptr<tcp::Conn> conn, const std::string& peer_name);

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAT_H_
