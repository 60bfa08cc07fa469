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

// ParseOptions reads the command line and the key files, logging their
// warnings, then closes every descriptor the process inherited above 2. It
// returns only with every field filled; a malformed command line, -help,
// -version and every key file failure end the process with their message
// and status.
Options ParseOptions(const Command& cmd, int argc, char** argv);

// Talk converses with peer over conn, on standard input and output (a
// terminal that is both is edited in place), as the command called
// program, in a process confined to the system calls of a conversation: a
// kernel without seccomp gets a warning and no filter. Once every message
// received before the end is shown, it logs how the conversation ended:
// the typed lines never sent, if any, then "PEER disconnected", "error
// receiving pdu: ..." or "error reading from stdin: ...", and
// unanswered_hint (when not null) when the peer left before answering what
// this side sent. Then it hangs up, and logs what the hang-up could not
// deliver: typed lines the connection did not take, the peer's messages
// not shown.
//
// Talk returns 0, the exit status of a conversation that ended without a
// failure. Every failure stops the process instead, with its message and
// status: the confinement; a message that did not decrypt, a ratchet key
// that could not be used, a send or the output, whether it ended the
// conversation or cut the hang-up short.
int Talk(const char* program, kelv::State state, tcp::Conn& conn, const std::string& peer,
         const char* unanswered_hint = nullptr);

}  // namespace party

#endif  // CMD_BOB_PARTY_H_
