// What the two commands of a conversation share around the loop: the
// command line and the key files, the process's policy while it talks, and
// how each ending is reported and which exit status it gives. bob listens
// and bob-connect dials; the rest is the same.
#ifndef CMD_BOB_PARTY_H_
#define CMD_BOB_PARTY_H_

#include <string>

#include "internal/kelv/keys.h"
#include "internal/kelv/state.h"
#include "internal/tcp/tcp.h"

namespace party {

// Command describes one of the two commands.
struct Command {
  const char* name;   // "bob" or "bob-connect"
  const char* usage;  // the whole usage text
  // with_priv says that the command loads Bob's private key (-priv);
  // with_version that it has -version.
  bool with_priv = false;
  bool with_version = false;
};

// Options is the command line and what it names: the address and the keys.
struct Options {
  std::string hostport;
  kelv::Keys keys;
};

// ParseOptions reads the command line and the key files. It returns only
// with every field filled; a malformed command line, -help, -version and
// every key file failure end the process with their message and status.
Options ParseOptions(const Command& cmd, int argc, char** argv);

// Talk converses with peer over conn, on standard input and output, as the
// command called program, in a process confined to the system calls of a
// conversation (a failure to confine it stops it). Once every message
// received before the end is shown, it reports the end: how many typed
// lines were never sent, if any, then "PEER disconnected", "error
// receiving pdu: ...", "error reading from stdin: ..." as log lines, and
// unanswered_hint (when not null) when the peer left before answering what
// this side sent. A failure (a message that did not decrypt, a ratchet key
// that could not be used, a send, the output) stops the process there
// instead, with its message and status. Then it hangs up and says what the
// hang-up could not deliver: typed lines the connection did not take, the
// peer's messages not shown. It returns the exit status, 0, unless a
// failure during the hang-up stops the process.
int Talk(const char* program, kelv::State state, tcp::Conn& conn, const std::string& peer,
         const char* unanswered_hint = nullptr);

}  // namespace party

#endif  // CMD_BOB_PARTY_H_
