// The conversation of one party over one connection: handleConn hands every
// received PDU to the loop on recvQ, handleStdin hands every typed line to the
// loop on sendQ, and each signals done when it ends. The loop owns the ratchet
// state and the writing side of the connection; it decrypts and prints what
// arrives and encrypts and sends what is typed, once a sending chain exists.
#ifndef INTERNAL_CHAT_CHAT_H_
#define INTERNAL_CHAT_CHAT_H_

#include <memory>
#include <string>

#include "internal/kelv/state.h"
#include "internal/tcp/tcp.h"

namespace chat {

// Peer names the other party in what the loop writes: "alice: %s" before a
// received message and "alice disconnected" at a clean end.
struct Peer {
  std::string name;
  // unanswered, when not empty, is one more log line written when the peer
  // ends the connection after this side has sent and before anything came
  // back: the likely cause is that the peer could not read what was sent.
  std::string unanswered;
};

// LoadSecretOrDie loads the shared secret from path; a failure stops the
// process with "error loading secret key from PATH: ..." (status 1). A file
// that group or others may read or write gets a warning log line.
kelv::Secret LoadSecretOrDie(const std::string& path);

// LoadBobPubOrDie loads Bob's public key from path; a failure stops the
// process with "error loading Bob's public key from PATH: ..." (status 1).
kelv::PublicKey LoadBobPubOrDie(const std::string& path);

// LoadBobPrivOrDie loads Bob's private key from path; a failure stops the
// process with "error loading Bob's private key from PATH: ..." (status 1).
// It warns about the file's permissions like LoadSecretOrDie.
kelv::PrivateKey LoadBobPrivOrDie(const std::string& path);

// Converse runs the conversation until either reader ends, then ends the
// connection in order (tcp::Conn::CloseGracefully) and exits the process
// with status 0. Fatal failures, among them a failed write of a received
// message to standard output, stop the process earlier. It never returns.
[[noreturn]] void Converse(kelv::State state, std::unique_ptr<tcp::Conn> conn, const Peer& peer);

}  // namespace chat

#endif  // INTERNAL_CHAT_CHAT_H_
