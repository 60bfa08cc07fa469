// alice: the initial-sender party of a two-party Double Ratchet conversation
// over one TCP connection; the counterpart of bob.
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "internal/chat/chat.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/fingerprint.h"
#include "internal/kelv/state.h"
#include "internal/mu/flag.h"
#include "internal/mu/mu.h"
#include "internal/tcp/tcp.h"

#ifndef BOB_VERSION
// Must expand to a string literal: parseOptions joins it to its neighbours by literal
// concatenation, giving for example "alice unknown\n".
#define BOB_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: alice [options] BOB_HOST\n"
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
    "$ ./alice -secret assets/secret.key -pub assets/bob-pub.key 127.0.0.1:12345\n";

// The file names start at the defaults that kUsage states, so the two must change together. The
// keys are filled from those files at the end of parseOptions, and main later moves secretKey out.
struct Options {
  std::string hostport;
  std::string pubKeyFile = "bob-pub.key";
  kelv::PublicKey pubKey;
  std::string secretKeyFile = "secret.key";
  kelv::Secret secretKey;
};

// Descriptor 2 is standard error; a failed write is ignored here, unlike the one for -version.
void printUsage() { mu::WriteAll(2, kUsage); }

Options parseOptions(int argc, char** argv) {
  Options opts;
  mu::FlagSet flags;
  flags.String("pub", &opts.pubKeyFile);
  flags.String("secret", &opts.secretKeyFile);
  // This flag sets the process-wide mu::Debug directly and has no field in Options.
  flags.Bool("verbose", &mu::Debug);
  bool version = false;
  flags.Bool("version", &version);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, printUsage);
  // Handled before the argument count and the key files, so "alice -version" works with no
  // BOB_HOST and no keys present.
  if (version) {
    if (!mu::WriteAll(1, "alice " BOB_VERSION "\n")) {
      mu::Die("error writing to standard output");
    }
    mu::Exit(0);
  }
  if (args.size() != 1) {
    mu::Die("expected one positional argument but got %zu", args.size());
  }
  opts.hostport = args[0];

  // The files are read in this order, each only once the one before loaded.
  opts.secretKey = chat::LoadSecretOrDie(opts.secretKeyFile);
  opts.pubKey = chat::LoadBobPubOrDie(opts.pubKeyFile);
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before parseOptions, which brings the secret into memory.
  mu::HardenProcess();
  // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);

  // Both keys are loaded before the dial, so a bad key file ends the program without a connection
  // to bob.
  Options opts = parseOptions(argc, argv);
  auto [conn, err] = tcp::Dial(opts.hostport);
  if (!err.ok()) {
    mu::Fatalf("connect failed: %s", err.c_str());
  }
  mu::Logf("connected to %s", conn->RemoteAddr().c_str());
  // Has to come before NewAlice, since the secret is moved out of opts there.
  mu::Logf("fingerprint: %s", kelv::Fingerprint(opts.secretKey.reveal(), opts.pubKey).c_str());
  kelv::State state = kelv::NewAlice(std::move(opts.secretKey), opts.pubKey);

  static const chat::Peer kBob{
      "bob",
      "bob ended the connection before answering: bob may not have been able to read your "
      "messages; if it happens again, compare the key fingerprints (bob-keygen -fingerprint)"};
  // Both state and conn are given up here and must not be used afterwards. If Converse returns,
  // main ends with status 0.
  chat::Converse(std::move(state), std::move(conn), kBob);
}
