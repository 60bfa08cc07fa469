#include "cmd/bob/party.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/chat/chat.h"
#include "internal/mu/flag.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"
#include "internal/sandbox/sandbox.h"

#ifndef BOB_VERSION
#define BOB_VERSION "unknown"
#endif

namespace party {

namespace {

// kKeepFreed is how much freed memory the process keeps for reuse: room for
// the buffers of a few messages of the longest line.
constexpr int kKeepFreed = 1 << 20;

}  // namespace

Options ParseOptions(const Command& cmd, int argc, char** argv) {
  kelv::KeyFiles files;
  if (cmd.with_priv) {
    files.priv = kelv::kPrivFileName;
  }
  bool version = false;
  mu::FlagSet flags;
  flags.String("pub", &files.pub);
  if (cmd.with_priv) {
    flags.String("priv", &files.priv);
  }
  flags.String("secret", &files.secret);
  flags.Bool("verbose", &mu::Debug);
  if (cmd.with_version) {
    flags.Bool("version", &version);
  }

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, cmd.usage);
  if (version) {
    if (!mu::WriteAll(STDOUT_FILENO, mu::Sprintf("%s %s\n", cmd.name, BOB_VERSION))) {
      mu::Die("error writing to stdout: write /dev/stdout: %s", mu::SysError(errno).c_str());
    }
    mu::Exit(0);
  }
  if (args.size() != 1) {
    mu::Die("expected one positional argument but got %zu", args.size());
  }
  auto [keys, err] = kelv::LoadKeys(files, [](const std::string& w) { mu::Logln({w}); });
  if (!err.ok()) {
    mu::Die("%s", err.c_str());
  }
  // A key may have come through an inherited descriptor (-secret <(...)):
  // only now are they all closed.
  mu::CloseInherited();
  return Options{args[0], std::move(keys)};
}

int Talk(const char* program, kelv::State state, tcp::Conn& conn, const std::string& peer,
         const char* unanswered_hint) {
  // Every message brings buffers of up to a line's size that are freed once
  // it is handled. Freed memory is kept for the next message rather than
  // handed back to the system each time, which would cost page faults and
  // TLB flushes per message.
  mallopt(M_TRIM_THRESHOLD, kKeepFreed);

  // Everything that looks at a file or a descriptor happens before the
  // filter: the conversation looks at its descriptors as it is made.
  kelv::PrepareCrypto();
  sandbox::Prepare();
  chat::Conversation talk(std::move(state), conn, STDIN_FILENO, STDOUT_FILENO, peer);

  // From here on the process only converses: whatever the peer sends, a
  // fault in reading it cannot open a file or start a program.
  auto [confined, cerr] = sandbox::Confine(program, talk.EditedTerminal());
  if (!cerr.ok()) {
    mu::Die("cannot confine the process: %s", cerr.c_str());
  }
  if (confined == sandbox::Outcome::kUnsupported) {
    mu::Logf(
        "warning: this kernel has no seccomp: the conversation runs without a system-call "
        "filter");
  }

  const chat::End end = talk.Run();
  if (end.unsent > 0) {
    // Nothing typed is lost in silence.
    const char* lines = end.unsent == 1 ? "typed line was" : "typed lines were";
    if (end.no_chain) {
      mu::Logf(
          "%zu %s not sent: %s never wrote, and this side can send only after the first "
          "message",
          end.unsent, lines, peer.c_str());
    } else {
      mu::Logf("%zu %s not sent: the conversation ended first", end.unsent, lines);
    }
  }
  const bool hint = end.unanswered && unanswered_hint != nullptr;
  switch (end.why) {
    case chat::Why::kInputEnded:
      break;
    case chat::Why::kInputFailed:
      mu::Logf("error reading from stdin: %s", end.err.c_str());
      break;
    case chat::Why::kPeerEnded:
      mu::Logln({peer + " disconnected"});
      break;
    case chat::Why::kReceiveFailed:
      mu::Logf("error receiving pdu: %s", end.err.c_str());
      break;
    case chat::Why::kDecryptFailed:
      mu::Die("RatchetDecrypt failed: %s", end.err.c_str());
    case chat::Why::kSendFailed:
      mu::Die("error sending pdu: %s%s%s", end.err.c_str(), hint ? "\n" : "",
              hint ? unanswered_hint : "");
    case chat::Why::kOutputFailed:
      mu::Fatalf("error writing to stdout: %s", end.err.c_str());
  }
  if (hint) {
    mu::Logln({unanswered_hint});
  }
  talk.Hangup(end);
  return 0;
}

}  // namespace party
