// bob-keygen: writes a fresh shared secret and a Bob key pair as the three raw
// 32-byte files that bob reads at start, and prints their fingerprint, which
// bob-connect logs when it connects.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "cmd/bob-keygen/key_writer.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/fingerprint.h"
#include "internal/kelv/keys.h"
#include "internal/keyfiles/walk.h"
#include "internal/mu/flag.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"

#ifndef BOB_VERSION
#define BOB_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: bob-keygen [options]\n"
    "\n"
    "Writes a fresh shared secret and a key pair for the \"Bob\" party of a\n"
    "double-ratchet communication, as the raw 32-byte files secret.key,\n"
    "bob-pub.key and bob-priv.key, and prints the paths it wrote and the\n"
    "fingerprint of the secret and the public key.\n"
    "\n"
    "The fingerprint is twelve groups of five digits. bob-connect logs it\n"
    "when it connects; when the two sides read the same digits to each\n"
    "other, they hold the same secret and public key. It reveals nothing\n"
    "usable about the secret.\n"
    "\n"
    "options:\n"
    "  -dir DIR\n"
    "    The folder of the key files. It is created with mode 0700, along\n"
    "    with any missing parents, when it does not exist. The folder, every\n"
    "    folder above it up to /, and the folders along a symbolic link on\n"
    "    the way must belong to you or root, and group and others may write\n"
    "    to them only when they are sticky. The secret and the private key\n"
    "    are readable by their owner only (mode 0600), the public key by\n"
    "    everyone (mode 0644).\n"
    "\n"
    "    Default: .\n"
    "\n"
    "  -force\n"
    "    Replace key files that already exist. Without it an existing file is\n"
    "    an error and nothing is written. The three files are replaced\n"
    "    together: when one of them cannot be replaced, all the old ones are\n"
    "    kept.\n"
    "\n"
    "  -fingerprint\n"
    "    Write nothing; print the fingerprint of secret.key and bob-pub.key\n"
    "    in DIR. When DIR also holds bob-priv.key, it must belong to\n"
    "    bob-pub.key.\n"
    "\n"
    "  -version\n"
    "    Print the version and exit.\n"
    "\n"
    "  -help\n"
    "    Display this usage statement and exit.\n"
    "\n"
    "examples:\n"
    "$ ./bob-keygen -dir assets\n"
    "$ ./bob-keygen -fingerprint -dir assets\n";

void printOut(const std::string& text) {
  if (!mu::WriteAll(STDOUT_FILENO, text)) {
    mu::Die("error writing to standard output: %s", mu::SysError(errno).c_str());
  }
}

void printWarning(const std::string& w) { mu::WriteAll(STDERR_FILENO, w + "\n"); }

// fingerprintText is the fingerprint of secret and pub as printed, each line
// ended.
std::string fingerprintText(std::span<const uint8_t> secret, const kelv::PublicKey& pub) {
  std::string out;
  for (const std::string& line : kelv::FingerprintLines(secret, pub)) {
    out += line + "\n";
  }
  return out;
}

// printFingerprint loads the key files in dir as bob would and prints their
// fingerprint. bob-priv.key is optional, as alice's side has none; when it
// is there, it must load and belong to the public key.
void printFingerprint(const std::string& dir) {
  kelv::KeyFiles files;
  files.secret = keyfiles::JoinPath(dir, kelv::kSecretFileName);
  files.pub = keyfiles::JoinPath(dir, kelv::kPubFileName);
  struct stat st;
  if (const std::string priv = keyfiles::JoinPath(dir, kelv::kPrivFileName);
      lstat(priv.c_str(), &st) == 0 || errno != ENOENT) {
    files.priv = priv;
  }
  auto [keys, err] = kelv::LoadKeys(files, printWarning);
  if (!err.ok()) {
    mu::Die("%s", err.c_str());
  }
  printOut(fingerprintText(keys.secret.reveal(), keys.pub));
}

// blockStops holds back the signals that end a process from the terminal or
// a service manager, so that a replacement of the key files is not cut off
// halfway; they take effect once the files are complete.
sigset_t blockStops() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    sigaddset(&stops, sig);
  }
  sigset_t old;
  if (sigprocmask(SIG_BLOCK, &stops, &old) != 0) {
    mu::Panicf("sigprocmask: %s", mu::SysError(errno).c_str());
  }
  return old;
}

}  // namespace

int main(int argc, char** argv) {
  mu::SetUpProcess();
  std::string dir = ".";
  bool force = false;
  bool fingerprint = false;
  bool version = false;
  mu::FlagSet flags;
  flags.String("dir", &dir);
  flags.Bool("force", &force);
  flags.Bool("fingerprint", &fingerprint);
  flags.Bool("version", &version);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, kUsage);
  if (version) {
    printOut("bob-keygen " BOB_VERSION "\n");
    return 0;
  }
  if (!args.empty()) {
    mu::Die("expected no positional arguments but got %zu", args.size());
  }
  if (fingerprint) {
    if (force) {
      mu::Die("-force cannot be used with -fingerprint, which writes nothing");
    }
    printFingerprint(dir);
    return 0;
  }

  std::string out;
  {
    const kelv::Secret secret = kelv::GenerateSecret();
    const auto [priv, pub] = kelv::GenerateDH();
    const kelv::Secret priv_bytes = priv.Bytes();

    const sigset_t old_mask = blockStops();
    keygen::KeyWriter w(dir, force);
    w.Add("secret key", kelv::kSecretFileName, 0600, secret.reveal());
    w.Add("Bob's public key", kelv::kPubFileName, 0644, pub.raw());
    w.Add("Bob's private key", kelv::kPrivFileName, 0600, priv_bytes.reveal());
    if (mu::Error err = w.Write(printWarning); !err.ok()) {
      mu::Die("%s", err.c_str());
    }
    out = w.Paths() + fingerprintText(secret.reveal(), pub);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }  // the secret and the private key bytes are wiped here
  printOut(out);
  return 0;
}
