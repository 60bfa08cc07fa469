// bob-connect: the initial-sender party of a two-party Double Ratchet conversation
// over one TCP connection; the counterpart of bob.
#include <utility>

#include "internal/kelv/fingerprint.h"
#include "internal/kelv/state.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/party/party.h"
#include "internal/tcp/tcp.h"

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
// alice had sent and before anything came back. Either his input ended, or
// the keys differ and he could not read her messages, which only his side
// reports.
constexpr char kUnanswered[] =
    "bob ended the connection before answering: either his input ended, or he could not read "
    "your messages (different keys: his side then reports \"RatchetDecrypt failed\"); if you "
    "cannot ask him, compare the key fingerprints (bob-keygen -fingerprint) on both sides";

}  // namespace

int main(int argc, char** argv) {
  mu::SetUpProcess();
  party::Options opts = party::ParseOptions(
      {"bob-connect", kUsage, /*with_priv=*/false, /*with_version=*/true}, argc, argv);
  auto [conn, err] = tcp::Dial(opts.hostport);
  if (!err.ok()) {
    mu::Fatalf("connect failed: %s", err.c_str());
  }
  mu::Logf("connected to %s", conn->RemoteAddr().c_str());
  mu::Logf("fingerprint: %s", kelv::Fingerprint(opts.keys.secret.reveal(), opts.keys.pub).c_str());
  kelv::State state = kelv::NewAlice(std::move(opts.keys.secret), opts.keys.pub);
  return party::Talk(std::move(state), *conn, "bob", kUnanswered);
}
