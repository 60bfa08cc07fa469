// bob-keygen: writes a fresh shared secret and a Bob key pair as the three raw
// 32-byte files that bob reads at start.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/kelv/crypto.h"
#include "internal/mu/flag.h"
#include "internal/mu/mu.h"

namespace {

constexpr char kUsage[] =
    "Usage: bob-keygen [options]\n"
    "\n"
    "Writes a fresh shared secret and a key pair for the \"Bob\" party of a\n"
    "double-ratchet communication, as the raw 32-byte files secret.key,\n"
    "bob-pub.key and bob-priv.key, and prints the paths it wrote.\n"
    "\n"
    "options:\n"
    "  -dir DIR\n"
    "    The folder to write the three key files into. The secret and the\n"
    "    private key are readable by their owner only (mode 0600), the public\n"
    "    key by everyone (mode 0644).\n"
    "\n"
    "    Default: .\n"
    "\n"
    "  -force\n"
    "    Replace key files that already exist. Without it an existing file is\n"
    "    an error and nothing is written.\n"
    "\n"
    "  -help\n"
    "    Display this usage statement and exit.\n"
    "\n"
    "examples:\n"
    "$ ./bob-keygen -dir assets\n";

void printUsage() { mu::WriteAll(STDERR_FILENO, kUsage); }

// osError is the system's reason for errno value e, first letter lowercased.
std::string osError(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  if (dir.back() == '/') {
    return dir + name;
  }
  return dir + "/" + name;
}

// Target is one key file to write. made is the file that this run created
// (the target itself, or with -force its temporary twin), so a failure can
// remove it again.
struct Target {
  const char* what;
  std::string name;
  std::string path;
  mode_t mode;
  std::span<const uint8_t> bytes;
  std::string made;
};

// Writer writes all targets or, on the first failure, removes what it made and
// stops the program with the step, the path and the system's reason.
class Writer {
 public:
  Writer(std::string dir, bool force) : dir_(std::move(dir)), force_(force) {}

  void Add(const char* what, const std::string& name, mode_t mode, std::span<const uint8_t> bytes) {
    targets_.push_back(Target{what, name, joinPath(dir_, name), mode, bytes, ""});
  }

  // Check refuses before anything is written: without -force any existing
  // entry, with -force one that cannot be replaced by a file.
  void Check() {
    for (const Target& t : targets_) {
      struct stat st;
      if (lstat(t.path.c_str(), &st) == 0) {
        if (!force_) {
          fail(t, "open " + t.path + ": " + osError(EEXIST));
        }
        if (S_ISDIR(st.st_mode)) {
          fail(t, "replace " + t.path + ": " + osError(EISDIR));
        }
      } else if (errno != ENOENT) {
        fail(t, "stat " + t.path + ": " + osError(errno));
      }
    }
  }

  // Write puts every target in place. Without -force each file is created
  // exclusively, so one that appeared since Check is never overwritten; with
  // -force all are written to temporary files first and then renamed over
  // the targets.
  void Write() {
    for (Target& t : targets_) {
      writeOne(t);
    }
    if (force_) {
      for (Target& t : targets_) {
        if (rename(t.made.c_str(), t.path.c_str()) != 0) {
          fail(t, "rename " + t.made + " " + t.path + ": " + osError(errno));
        }
        t.made.clear();
      }
    }
  }

  std::string Paths() const {
    std::string out;
    for (const Target& t : targets_) {
      out += t.path + "\n";
    }
    return out;
  }

 private:
  void writeOne(Target& t) {
    int fd;
    if (!force_) {
      fd = open(t.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, t.mode);
      if (fd < 0) {
        fail(t, "open " + t.path + ": " + osError(errno));
      }
      t.made = t.path;
    } else {
      // mkostemp creates the file with mode 0600, so the key is never
      // readable by others, not even for a moment.
      std::string temp = joinPath(dir_, "." + t.name + ".XXXXXX");
      fd = mkostemp(temp.data(), O_CLOEXEC);
      if (fd < 0) {
        fail(t, "create temporary file for " + t.path + ": " + osError(errno));
      }
      t.made = temp;
    }
    // The mode is set exactly, whatever the umask.
    if (fchmod(fd, t.mode) != 0) {
      fail(t, "chmod " + t.made + ": " + osError(errno), fd);
    }
    if (!mu::WriteAll(
            fd, std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()))) {
      fail(t, "write " + t.made + ": " + osError(errno), fd);
    }
    if (fsync(fd) != 0) {
      fail(t, "sync " + t.made + ": " + osError(errno), fd);
    }
    if (close(fd) != 0) {
      fail(t, "close " + t.made + ": " + osError(errno));
    }
  }

  [[noreturn]] void fail(const Target& t, const std::string& reason, int fd = -1) {
    if (fd >= 0) {
      close(fd);
    }
    for (const Target& m : targets_) {
      if (!m.made.empty()) {
        unlink(m.made.c_str());
      }
    }
    mu::Die("error writing %s to %s: %s", t.what, t.path.c_str(), reason.c_str());
  }

  std::string dir_;
  bool force_;
  std::vector<Target> targets_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  bool force = false;
  mu::FlagSet flags;
  flags.String("dir", &dir);
  flags.Bool("force", &force);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, printUsage);
  if (!args.empty()) {
    mu::Die("expected no positional arguments but got %zu", args.size());
  }

  std::string paths;
  {
    kelv::Secret secret = kelv::Secret::Make(kelv::RootKeySize, [](std::span<uint8_t> b) {
      if (RAND_priv_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        mu::Panicf("RAND_priv_bytes failed: %s", reason);
      }
    });
    auto [priv, pub] = kelv::GenerateDH();
    kelv::Secret priv_bytes = priv.Bytes();

    Writer w(dir, force);
    w.Add("secret key", "secret.key", 0600, secret.reveal());
    w.Add("Bob's public key", "bob-pub.key", 0644, pub.raw());
    w.Add("Bob's private key", "bob-priv.key", 0600, priv_bytes.reveal());
    w.Check();
    w.Write();
    paths = w.Paths();
  }  // the secret and the private key bytes are wiped here
  if (!mu::WriteAll(STDOUT_FILENO, paths)) {
    mu::Die("error writing to standard output: %s", osError(errno).c_str());
  }
  return 0;
}
