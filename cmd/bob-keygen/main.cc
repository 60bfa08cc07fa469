// bob-keygen: writes a fresh shared secret and a Bob key pair as the three raw
// 32-byte files that bob reads at start, and prints their fingerprint, which
// alice logs when she connects.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/kelv/crypto.h"
#include "internal/kelv/fingerprint.h"
#include "internal/kelv/keys.h"
#include "internal/mu/flag.h"
#include "internal/mu/mu.h"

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
    "The fingerprint is twelve groups of five digits. alice logs it when it\n"
    "connects; when the two sides read the same digits to each other, they\n"
    "hold the same secret and public key. It reveals nothing usable about\n"
    "the secret.\n"
    "\n"
    "options:\n"
    "  -dir DIR\n"
    "    The folder of the key files. It is created with mode 0700, along\n"
    "    with any missing parents, when it does not exist. The secret and the\n"
    "    private key are readable by their owner only (mode 0600), the public\n"
    "    key by everyone (mode 0644).\n"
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

constexpr char kSecretName[] = "secret.key";
constexpr char kPubName[] = "bob-pub.key";
constexpr char kPrivName[] = "bob-priv.key";

void printUsage() { mu::WriteAll(STDERR_FILENO, kUsage); }

void printOut(const std::string& text) {
  if (!mu::WriteAll(STDOUT_FILENO, text)) {
    mu::Die("error writing to standard output: %s", mu::SysError(errno).c_str());
  }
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

// makeFolder creates dir and every missing parent with mode 0700, like
// mkdir -p; an existing folder is used as it is. A failure stops the program.
void makeFolder(const std::string& dir) {
  struct stat st;
  if (dir.empty() || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return;
  }
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && (dir[i] != '/' || dir[i - 1] == '/')) {
      continue;
    }
    const std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) == 0) {
      // The mode is set exactly, whatever the umask.
      if (chmod(part.c_str(), 0700) != 0) {
        mu::Die("error creating folder %s: chmod %s: %s", dir.c_str(), part.c_str(),
                mu::SysError(errno).c_str());
      }
    } else if (errno != EEXIST) {
      mu::Die("error creating folder %s: mkdir %s: %s", dir.c_str(), part.c_str(),
              mu::SysError(errno).c_str());
    }
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    mu::Die("error creating folder %s: mkdir %s: %s", dir.c_str(), dir.c_str(),
            mu::SysError(EEXIST).c_str());
  }
}

// Target is one key file to write.
struct Target {
  const char* what;
  std::string name;
  std::string path;
  mode_t mode;
  std::span<const uint8_t> bytes;
  std::string made;     // a file this run created and removes on failure
  std::string backup;   // with -force, where the old file was moved aside
  bool placed = false;  // with -force, the new file is at path
};

// Writer writes all targets or none: on a failure it puts back every file it
// replaced, removes every file it made, and stops the program with the step,
// the path and the system's reason.
class Writer {
 public:
  Writer(std::string dir, bool force) : dir_(std::move(dir)), force_(force) {}

  void Add(const char* what, const std::string& name, mode_t mode, std::span<const uint8_t> bytes) {
    targets_.push_back(Target{what, name, joinPath(dir_, name), mode, bytes, "", "", false});
  }

  // Check refuses before anything is written: without -force any existing
  // entry, with -force one that cannot be replaced by a file.
  void Check() {
    for (const Target& t : targets_) {
      struct stat st;
      if (lstat(t.path.c_str(), &st) == 0) {
        if (!force_) {
          fail(t, "open " + t.path + ": " + existsText());
        }
        if (S_ISDIR(st.st_mode)) {
          fail(t, "replace " + t.path + ": " + mu::SysError(EISDIR));
        }
      } else if (errno != ENOENT) {
        fail(t, "stat " + t.path + ": " + mu::SysError(errno));
      }
    }
  }

  // Write puts every target in place and makes the folder's new entries
  // durable. Without -force each file is created exclusively, so one that
  // appeared since Check is never overwritten. With -force all are written
  // to hidden temporary files first; then, one target at a time, the old
  // file is moved aside to a hidden name and the new one renamed into its
  // place, so that a failure can move every old file back.
  void Write() {
    for (Target& t : targets_) {
      writeOne(t);
    }
    if (force_) {
      swapping_ = true;
      for (Target& t : targets_) {
        moveAside(t);
        if (rename(t.made.c_str(), t.path.c_str()) != 0) {
          fail(t, "replace " + t.path + ": " + mu::SysError(errno));
        }
        t.made.clear();
        t.placed = true;
      }
    }
    syncFolder();
    for (Target& t : targets_) {
      // The new set is complete; an old key left behind is only worth a
      // warning, but the user must know where it is.
      if (!t.backup.empty() && unlink(t.backup.c_str()) != 0) {
        mu::WriteAll(STDERR_FILENO, "warning: could not remove the old " + t.path + " from " +
                                        t.backup + ": " + mu::SysError(errno) + "\n");
      }
      t.backup.clear();
      t.made.clear();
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
  static std::string existsText() { return mu::SysError(EEXIST) + " (use -force to replace it)"; }

  void writeOne(Target& t) {
    int fd;
    if (!force_) {
      fd = open(t.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, t.mode);
      if (fd < 0) {
        const int e = errno;
        fail(t, "open " + t.path + ": " + (e == EEXIST ? existsText() : mu::SysError(e)));
      }
      t.made = t.path;
    } else {
      // mkostemp creates the file with mode 0600, so the key is never
      // readable by others, not even for a moment.
      std::string temp = joinPath(dir_, "." + t.name + ".XXXXXX");
      fd = mkostemp(temp.data(), O_CLOEXEC);
      if (fd < 0) {
        fail(t, "create temporary file for " + t.path + ": " + mu::SysError(errno));
      }
      t.made = temp;
    }
    // The mode is set exactly, whatever the umask.
    if (fchmod(fd, t.mode) != 0) {
      fail(t, "chmod " + t.made + ": " + mu::SysError(errno), fd);
    }
    if (!mu::WriteAll(
            fd, std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()))) {
      fail(t, "write " + t.made + ": " + mu::SysError(errno), fd);
    }
    if (fsync(fd) != 0) {
      fail(t, "sync " + t.made + ": " + mu::SysError(errno), fd);
    }
    if (close(fd) != 0) {
      fail(t, "close " + t.made + ": " + mu::SysError(errno));
    }
  }

  // moveAside renames the old file at t.path, if there is one, to a fresh
  // hidden name in the same folder. A rename rather than a second link, so
  // that a file which may not be moved (in a folder with the sticky bit, one
  // of another user) stops the run before it leaves any name behind.
  void moveAside(Target& t) {
    std::string backup = joinPath(dir_, "." + t.name + ".old.XXXXXX");
    const int fd = mkostemp(backup.data(), O_CLOEXEC);
    if (fd < 0) {
      fail(t, "create temporary file for " + t.path + ": " + mu::SysError(errno));
    }
    close(fd);
    if (rename(t.path.c_str(), backup.c_str()) != 0) {
      const int e = errno;
      unlink(backup.c_str());
      if (e == ENOENT) {
        return;
      }
      fail(t, "replace " + t.path + ": " + mu::SysError(e));
    }
    t.backup = std::move(backup);
  }

  // syncFolder makes the new names durable; a folder that cannot be synced
  // (EINVAL) has nothing more to make durable.
  void syncFolder() {
    const std::string dir = dir_.empty() ? "." : dir_;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      failAll("open " + dir + ": " + mu::SysError(errno));
    }
    if (fsync(fd) != 0 && errno != EINVAL) {
      const int e = errno;
      close(fd);
      failAll("sync " + dir + ": " + mu::SysError(e));
    }
    close(fd);
  }

  // rollBack undoes this run: every replaced file gets its old content back,
  // every file this run made is removed. It returns what the user must know
  // about the old files.
  std::string rollBack() {
    std::string note;
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
      Target& t = *it;
      if (!t.backup.empty()) {
        // The old file goes back over the new one, if that was placed.
        if (rename(t.backup.c_str(), t.path.c_str()) != 0) {
          note += "; the old " + t.path + " could not be put back (" + mu::SysError(errno) +
                  ") and is kept in " + t.backup;
        }
        t.backup.clear();
      } else if (t.placed) {
        unlink(t.path.c_str());
      }
      if (!t.made.empty()) {
        unlink(t.made.c_str());
        t.made.clear();
      }
    }
    if (note.empty() && swapping_) {
      return "; no key file was changed";
    }
    return note;
  }

  [[noreturn]] void fail(const Target& t, const std::string& reason, int fd = -1) {
    if (fd >= 0) {
      close(fd);
    }
    const std::string note = rollBack();
    mu::Die("error writing %s to %s: %s%s", t.what, t.path.c_str(), reason.c_str(), note.c_str());
  }

  [[noreturn]] void failAll(const std::string& reason) {
    const std::string note = rollBack();
    mu::Die("error writing the key files to %s: %s%s", dir_.empty() ? "." : dir_.c_str(),
            reason.c_str(), note.c_str());
  }

  std::string dir_;
  bool force_;
  bool swapping_ = false;  // old files may have been replaced
  std::vector<Target> targets_;
};

// printFingerprint loads the key files in dir as bob would and prints their
// fingerprint. bob-priv.key is optional, as alice's side has none; when it
// is there, it must load and belong to the public key.
void printFingerprint(const std::string& dir) {
  kelv::KeyFiles files;
  files.secret = joinPath(dir, kSecretName);
  files.pub = joinPath(dir, kPubName);
  struct stat st;
  if (const std::string priv = joinPath(dir, kPrivName);
      lstat(priv.c_str(), &st) == 0 || errno != ENOENT) {
    files.priv = priv;
  }
  auto [keys, err] =
      kelv::LoadKeys(files, [](const std::string& w) { mu::WriteAll(STDERR_FILENO, w + "\n"); });
  if (!err.ok()) {
    mu::Die("%s", err.c_str());
  }
  printOut("fingerprint: " + kelv::Fingerprint(keys.secret.reveal(), keys.pub) + "\n");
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
  mu::HardenProcess();
  std::string dir = ".";
  bool force = false;
  bool fingerprint = false;
  bool version = false;
  mu::FlagSet flags;
  flags.String("dir", &dir);
  flags.Bool("force", &force);
  flags.Bool("fingerprint", &fingerprint);
  flags.Bool("version", &version);

  const std::vector<std::string> args = flags.ParseOrExit(argc, argv, printUsage);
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
    kelv::Secret secret = kelv::Secret::Make(kelv::RootKeySize, [](std::span<uint8_t> b) {
      if (RAND_priv_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        mu::Panicf("RAND_priv_bytes failed: %s", reason);
      }
    });
    auto [priv, pub] = kelv::GenerateDH();
    kelv::Secret priv_bytes = priv.Bytes();

    const sigset_t old_mask = blockStops();
    makeFolder(dir);
    Writer w(dir, force);
    w.Add("secret key", kSecretName, 0600, secret.reveal());
    w.Add("Bob's public key", kPubName, 0644, pub.raw());
    w.Add("Bob's private key", kPrivName, 0600, priv_bytes.reveal());
    w.Check();
    w.Write();
    out = w.Paths() + "fingerprint: " + kelv::Fingerprint(secret.reveal(), pub) + "\n";
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }  // the secret and the private key bytes are wiped here
  printOut(out);
  return 0;
}
