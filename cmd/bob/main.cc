// bob: the initial-receiver party of a two-party Double Ratchet conversation
// over one TCP connection.
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "internal/chat/chat.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/state.h"
#include "internal/mu/flag.h"
#include "internal/mu/mu.h"
#include "internal/tcp/tcp.h"

namespace {

constexpr char kUsage[] =
    "Usage: bob [options] BOB_HOST\n"
    "\n"
    "The \"Bob\" (initial-receiver) party of a double-ratchet communication.\n"
    "\n"
    "positional arguments:\n"
    "  BOB_HOST \n"
    "    The \"[host]:port\" string for Bob's address.  Host can be either an\n"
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
    "    A file with Bob's raw public X25519 key (that is, the file is the raw key\n"
    "    bytes, rather than a DER or PEM-encoding of these bytes).\n"
    "\n"
    "    Default: bob-pub.key\n"
    "\n"
    "  -priv PRIVATE_KEY\n"
    "    A file with Bob's raw private X25519 key.\n"
    "\n"
    "    Default: bob-priv.key\n"
    "\n"
    "  -verbose\n"
    "    Enable debug logging.\n"
    "\n"
    "  -help\n"
    "    Display this usage statement and exit.\n"
    "\n"
    "examples:\n"
    "$ ./bob -secret assets/secrek.key -pub assets/bob-pub.key -priv assets/bob-priv.key "
    "127.0.0.1:12345\n";

struct Options {
  std::string hostport;
  std::string pubKeyFile = "bob-pub.key";
  kelv::PublicKey pubKey;
  std::string privKeyFile = "bob-priv.key";
  kelv::PrivateKey privKey;
  std::string secretKeyFile = "secret.key";
  kelv::Secret secretKey;
};

void printUsage() { mu::WriteAll(2, kUsage); }

// parseOptions reads the command line and the three key files. It returns
// only with every field filled; every failure ends the process.
Options parseOptions(int argc, char** argv) {
  Options opts;
  mu::FlagSet flags;
  flags.String("pub", &opts.pubKeyFile);
  flags.String("priv", &opts.privKeyFile);
  flags.String("secret", &opts.secretKeyFile);
  flags.Bool("verbose", &mu::Debug);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, printUsage);
  if (args.size() != 1) {
    mu::Die("expected one positional argument but got %zu", args.size());
  }
  opts.hostport = args[0];

  // The files are read in this order, each only once the one before loaded.
  opts.secretKey = chat::LoadSecretOrDie(opts.secretKeyFile);
  opts.pubKey = chat::LoadBobPubOrDie(opts.pubKeyFile);
  opts.privKey = chat::LoadBobPrivOrDie(opts.privKeyFile);
  // With a private key of another pair, alice's first message could never
  // be read; refuse before listening.
  if (!opts.privKey.Public().Equal(opts.pubKey)) {
    mu::Die("error loading Bob's private key from %s: it does not belong to Bob's public key in %s",
            opts.privKeyFile.c_str(), opts.pubKeyFile.c_str());
  }
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  mu::HardenProcess();
  // A closed standard output or connection must show up as a failed write,
  // not kill the process.
  signal(SIGPIPE, SIG_IGN);

  Options opts = parseOptions(argc, argv);
  // The state takes the only reference to the static private key, which the
  // first DH ratchet step then drops.
  kelv::State state =
      kelv::NewBob(std::move(opts.secretKey), std::move(opts.privKey), opts.pubKey);

  auto [listener, err] = tcp::Listen(opts.hostport);
  if (!err.ok()) {
    mu::Fatalf("listen failed: %s", err.c_str());
  }
  mu::Logln({"Listening on", listener->Addr()});
  auto accepted = listener->Accept();
  if (!accepted.err.ok()) {
    mu::Fatalf("accept failed: %s", accepted.err.c_str());
  }
  listener->Close();
  std::unique_ptr<tcp::Conn> conn = std::move(accepted.value);
  mu::Logf("connection from %s", conn->RemoteAddr().c_str());

  static const chat::Peer kAlice{"alice", ""};
  chat::Converse(std::move(state), std::move(conn), kAlice);
}
