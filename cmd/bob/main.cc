// bob: the initial-receiver party of a two-party Double Ratchet conversation
// over one TCP connection.
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "internal/chat/chat.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/keys.h"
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

// Options is the command line and what it names: the address to listen on
// and the keys.
struct Options {
  std::string hostport;
  kelv::KeyFiles files;
  kelv::Keys keys;
};

void printUsage() { mu::WriteAll(STDERR_FILENO, kUsage); }

// parseOptions reads the command line and the three key files. It returns
// only with every field filled; every failure ends the process.
Options parseOptions(int argc, char** argv) {
  Options opts;
  opts.files.priv = "bob-priv.key";
  mu::FlagSet flags;
  flags.String("pub", &opts.files.pub);
  flags.String("priv", &opts.files.priv);
  flags.String("secret", &opts.files.secret);
  flags.Bool("verbose", &mu::Debug);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, printUsage);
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
  // A closed standard output or connection must show up as a failed write,
  // not kill the process.
  signal(SIGPIPE, SIG_IGN);

  Options opts = parseOptions(argc, argv);
  // The state takes the only reference to the static private key, which the
  // first DH ratchet step then drops.
  kelv::State state =
      kelv::NewBob(std::move(opts.keys.secret), std::move(opts.keys.priv), opts.keys.pub);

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

  const chat::End end = chat::Converse(std::move(state), std::move(conn), "alice");
  if (end.output_failed) {
    mu::Fatalf("%s", end.err.c_str());
  }
  if (!end.err.ok()) {
    mu::Die("%s", end.err.c_str());
  }
  mu::Exit(0);
}
