// bob-connect: the initial-sender party of a two-party Double Ratchet conversation
// over one TCP connection; the counterpart of bob.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "internal/chat/chat.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/fingerprint.h"
#include "internal/kelv/keys.h"
#include "internal/kelv/state.h"
#include "internal/mu/flag.h"
#include "internal/mu/mu.h"
#include "internal/tcp/tcp.h"

#ifndef BOB_VERSION
#define BOB_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: bob-connect [options] BOB_HOST\n"
    "\n"
    "The \"Alice\" (initial-sender) party of a double-ratchet communication.\n"
    "\n"
    "Once connected, it logs the fingerprint of the secret and Bob's public\n"
    "key: twelve groups of five digits. Bob sees the same digits with\n"
    "\"bob-keygen -fingerprint\"; compare them before you talk.\n"
    "\n"
    "positional arguments:\n"
    "  BOB_HOST \n"
    "    The \"[host]:port\" string of Bob's address.  Host can be either an\n"
    "    IP address, a host name (e.g., 'localhost') or omitted altogether.\n"
    "    \n"
    "options:\n"
    "  -secret SECRET_KEY\n"
    "    The file that contains the 32-byte shared secret that serves as the\n"
    "    initial root key.\n"
    "\n"
    "    Default: secret.key\n"
    "\n"
    "  -pub PUBLIC_KEY\n"
    "    A file with Bob's raw public X25519 key.\n"
    "\n"
    "    Default: bob-pub.key\n"
    "\n"
    "  -verbose\n"
    "    Enable debug logging.\n"
    "\n"
    "  -version\n"
    "    Print the version and exit.\n"
    "\n"
    "  -help\n"
    "    Display this usage statement and exit.\n"
    "\n"
    "examples:\n"
    "$ ./bob-connect -secret assets/secret.key -pub assets/bob-pub.key 127.0.0.1:12345\n";

// kUnanswered follows the end of a conversation in which bob left after
// alice had sent and before anything came back: the likeliest cause is a
// key mismatch, which bob reports only on his side.
constexpr char kUnanswered[] =
    "bob ended the connection before answering: bob may not have been able to read your "
    "messages; if it happens again, compare the key fingerprints (bob-keygen -fingerprint)";

struct Options {
  std::string hostport;
  kelv::KeyFiles files;  // no private key on alice's side
  kelv::Keys keys;
};

void printUsage() { mu::WriteAll(STDERR_FILENO, kUsage); }

// parseOptions reads the command line and the two key files. It returns
// only with every field filled; every failure ends the process.
Options parseOptions(int argc, char** argv) {
  Options opts;
  mu::FlagSet flags;
  flags.String("pub", &opts.files.pub);
  flags.String("secret", &opts.files.secret);
  flags.Bool("verbose", &mu::Debug);
  bool version = false;
  flags.Bool("version", &version);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, printUsage);
  if (version) {
    if (!mu::WriteAll(STDOUT_FILENO, "bob-connect " BOB_VERSION "\n")) {
      mu::Die("error writing to stdout: write /dev/stdout: %s", mu::SysError(errno).c_str());
    }
    mu::Exit(0);
  }
  if (args.size() != 1) {
    mu::Die("expected one positional argument but got %zu", args.size());
  }
  opts.hostport = args[0];

  auto [keys, err] = kelv::LoadKeys(opts.files, [](const std::string& w) { mu::Logln({w}); });
  if (!err.ok()) {
    mu::Die("%s", err.c_str());
  }
  opts.keys = std::move(keys);
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  mu::HardenProcess();
  signal(SIGPIPE, SIG_IGN);

  Options opts = parseOptions(argc, argv);
  auto [conn, err] = tcp::Dial(opts.hostport);
  if (!err.ok()) {
    mu::Fatalf("connect failed: %s", err.c_str());
  }
  mu::Logf("connected to %s", conn->RemoteAddr().c_str());
  mu::Logf("fingerprint: %s", kelv::Fingerprint(opts.keys.secret.reveal(), opts.keys.pub).c_str());
  kelv::State state = kelv::NewAlice(std::move(opts.keys.secret), opts.keys.pub);

  const chat::End end = chat::Converse(std::move(state), std::move(conn), "bob");
  if (end.output_failed) {
    mu::Fatalf("%s", end.err.c_str());
  }
  if (!end.err.ok()) {
    mu::Die("%s%s%s", end.err.c_str(), end.unanswered ? "\n" : "",
            end.unanswered ? kUnanswered : "");
  }
  if (end.unanswered) {
    mu::Logln({kUnanswered});
  }
  mu::Exit(0);
}
