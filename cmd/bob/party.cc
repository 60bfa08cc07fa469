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

namespace {

// confine limits the process to the system calls of a conversation: from
// here on, whatever the peer sends, a fault in reading it cannot open a
// file or start a program. terminal is the one whose settings and size the
// line editor reads and sets, or -1. A failure to do so stops the process.
void confine(const char* program, int terminal) {
  auto [confined, err] = sandbox::Confine(program, terminal);
  if (!err.ok()) {
    mu::Die("cannot confine the process: %s", err.c_str());
  }
  if (confined == sandbox::Outcome::kUnsupported) {
    mu::Logf(
        "warning: this kernel has no seccomp: the conversation runs without a system-call "
        "filter");
  }
}

// stopFor stops the process as the failure why calls for: a message that
// did not decrypt, a send or the output with status 1, a ratchet key that
// could not be used with the internal failure stop's status 2, as before
// the peer could cause it. hint, when not null, follows a failed send.
[[noreturn]] void stopFor(chat::Why why, const mu::Error& err, const char* hint) {
  switch (why) {
    case chat::Why::kDecryptFailed:
      mu::Die("RatchetDecrypt failed: %s", err.c_str());
    case chat::Why::kRatchetFailed:
      mu::Panicf("ECDH() failed: %s", err.c_str());
    case chat::Why::kSendFailed:
      mu::Die("error sending pdu: %s%s%s", err.c_str(), hint != nullptr ? "\n" : "",
              hint != nullptr ? hint : "");
    case chat::Why::kOutputFailed:
      mu::Fatalf("error writing to stdout: %s", err.c_str());
    case chat::Why::kInputEnded:
    case chat::Why::kInputFailed:
    case chat::Why::kPeerEnded:
    case chat::Why::kReceiveFailed:
      break;
  }
  mu::Panicf("stopFor: %s is no failure", err.c_str());
}

// reportUnsent says how many typed lines never reached the peer, and why.
void reportUnsent(const chat::End& end, const std::string& peer) {
  if (end.unsent == 0) {
    return;
  }
  const bool one = end.unsent == 1;
  const char* lines = one ? "typed line was" : "typed lines were";
  if (end.no_chain && end.input_ended) {
    mu::Logf(
        "%zu %s not sent: the input ended while %s waited for %s's first message, which "
        "never came",
        end.unsent, lines, one ? "it" : "they", peer.c_str());
  } else if (end.no_chain) {
    mu::Logf(
        "%zu %s not sent: %s never wrote, and this side can send only after the first "
        "message",
        end.unsent, lines, peer.c_str());
  } else if (end.typed_after_input == end.unsent) {
    mu::Logf("%zu %s not sent: %s typed after the input had ended", end.unsent, lines,
             one ? "it was" : "they were");
  } else {
    mu::Logf("%zu %s not sent: the conversation ended first", end.unsent, lines);
  }
}

// reportEnd logs how the conversation ended, or stops the process when a
// failure ended it.
void reportEnd(const chat::End& end, const std::string& peer, const char* unanswered_hint) {
  // Nothing typed is lost in silence.
  reportUnsent(end, peer);
  const char* hint = end.unanswered ? unanswered_hint : nullptr;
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
    case chat::Why::kRatchetFailed:
    case chat::Why::kSendFailed:
    case chat::Why::kOutputFailed:
      stopFor(end.why, end.err, hint);
  }
  if (hint != nullptr) {
    mu::Logln({hint});
  }
}

// reportHangup writes what the hang-up could not deliver either way, or
// stops the process when a failure cut it short.
void reportHangup(const chat::End& end, const std::string& peer) {
  if (end.untaken > 0) {
    mu::Logf("%zu %s not sent: the connection did not take %s before the end", end.untaken,
             end.untaken == 1 ? "typed line was" : "typed lines were",
             end.untaken == 1 ? "it" : "them");
  }
  if (end.unshown > 0) {
    const bool one = end.unshown == 1;
    mu::Logf("%zu %s from %s arrived after the end and %s not shown", end.unshown,
             one ? "message" : "messages", peer.c_str(), one ? "was" : "were");
  }
  if (end.late) {
    stopFor(*end.late, end.late_err, nullptr);
  }
}

}  // namespace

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
  confine(program, talk.EditedTerminal());

  chat::End end = talk.Run();
  talk.WriteOut(end);
  reportEnd(end, peer, unanswered_hint);
  talk.Hangup(end);
  reportHangup(end, peer);
  return 0;
}

}  // namespace party
