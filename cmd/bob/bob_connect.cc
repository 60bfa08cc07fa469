// bob-connect: the initial-sender party of a two-party Double Ratchet conversation
// over one TCP connection; the counterpart of bob.
#include <utility>

#include "cmd/bob/party.h"
#include "internal/kelv/fingerprint.h"
#include "internal/kelv/state.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/tcp/tcp.h"

namespace {

constexpr char kUsage[] =
    "Usage: bob-connect [options] BOB_HOST\n"
    "\n"
    "Connects to bob at BOB_HOST and talks with him, end-to-end encrypted:\n"
    "every line you type is sent as one message, and every message that\n"
    "arrives is printed as \"bob: ...\". It plays the \"Alice\" (initial-sender)\n"
    "party of a double-ratchet conversation, so it speaks first.\n"
    "\n"
    "Once connected, it logs the fingerprint of the secret and Bob's public\n"
    "key: twelve groups of five digits. Bob sees his with\n"
    "\"bob-keygen -fingerprint\". Compare all twelve groups over another\n"
    "channel before you talk.\n"
    "\n"
    "BOB_HOST is \"[host]:port\": host is an IP address (IPv6 in brackets), a\n"
    "host name, or empty for this machine.\n"
    "\n"
    "options:\n"
    "  -secret FILE  the 32-byte shared secret (default: secret.key)\n"
    "  -pub FILE     Bob's raw X25519 public key (default: bob-pub.key)\n"
    "  -verbose      trace every ratchet step; secrets never show\n"
    "  -version      print the version and exit\n"
    "  -help, -h     print this text and exit\n"
    "\n"
    "example:\n"
    "  bob-connect -secret keys/secret.key -pub keys/bob-pub.key 127.0.0.1:12345\n";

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
  for (const std::string& line : kelv::FingerprintLines(opts.keys.secret.reveal(), opts.keys.pub)) {
    mu::Logf("%s", line.c_str());
  }
  kelv::State state = kelv::NewAlice(std::move(opts.keys.secret), opts.keys.pub);
  return party::Talk("bob-connect", std::move(state), *conn, "bob", kUnanswered);
}
