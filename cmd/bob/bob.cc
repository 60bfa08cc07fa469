// bob: the initial-receiver party of a two-party Double Ratchet conversation
// over one TCP connection.
#include <utility>

#include "cmd/bob/party.h"
#include "internal/kelv/state.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/tcp/tcp.h"

namespace {

// Startup runs in a fixed order: load the keys, build the ratchet state, then listen, accept one
// connection and hand both state and connection to party::Talk. A failure in any of the steps
// before Talk ends the process, so Talk starts with complete keys and a live peer.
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

}  // namespace

int main(int argc, char** argv) {
  mu::SetUpProcess();
  // Comes before Listen, so a malformed command line or an unreadable key file stops the process
  // before a port is opened.
  party::Options opts = party::ParseOptions({"bob", kUsage, /*with_priv=*/true}, argc, argv);
  // The state takes the only reference to the static private key, which the
  // first DH ratchet step then drops.
  kelv::State state =
      kelv::NewBob(std::move(opts.keys.secret), std::move(opts.keys.priv), opts.keys.pub);

  auto [listener, err] = tcp::Listen(opts.hostport);
  if (!err.ok()) {
    mu::Fatalf("listen failed: %s", err.c_str());
  }
  mu::Logln({"Listening on", listener->Addr()});
  auto [conn, aerr] = listener->Accept();
  if (!aerr.ok()) {
    mu::Fatalf("accept failed: %s", aerr.c_str());
  }
  // One run serves one peer. The accepted connection has its own socket, so it outlives the
  // listener.
  listener->Close();
  mu::Logf("connection from %s", conn->RemoteAddr().c_str());
  // conn is lent by reference and stays owned here until Talk returns. With no unanswered_hint
  // passed, a peer that leaves without answering gets no extra explanation in the log.
  return party::Talk("bob", std::move(state), *conn, "alice");
}
