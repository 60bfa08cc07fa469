#include "cmd/bob-keygen/key_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include "internal/keyfiles/risks.h"
#include "internal/keyfiles/walk.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"

namespace keygen {

using keyfiles::JoinPath;
using mu::Error;

int FileOps::Open(int dir, const std::string& name, int flags, mode_t mode) {
  return openat(dir, name.c_str(), flags, mode);
}

int FileOps::MakeTemp(int dir, std::string& name, mode_t mode) {
  constexpr std::string_view kSuffix = "XXXXXX";
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (!name.ends_with(kSuffix)) {
    errno = EINVAL;
    return -1;
  }
  for (int tries = 0; tries < 100; tries++) {
    uint8_t drawn[kSuffix.size()];
    if (getrandom(drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) {
      return -1;
    }
    for (size_t i = 0; i < kSuffix.size(); i++) {
      name[name.size() - kSuffix.size() + i] = kLetters[drawn[i] % kLetters.size()];
    }
    const int fd =
        openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;  // errno is EEXIST
}

int FileOps::Fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }

bool FileOps::Write(int fd, std::span<const uint8_t> data) {
  return mu::WriteAll(fd,
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

int FileOps::Fsync(int fd) { return fsync(fd); }

int FileOps::Close(int fd) { return close(fd); }

int FileOps::Rename(int dir, const std::string& from, const std::string& to) {
  return renameat(dir, from.c_str(), dir, to.c_str());
}

int FileOps::Unlink(int dir, const std::string& name) { return unlinkat(dir, name.c_str(), 0); }

FileOps& SystemFileOps() {
  static FileOps ops;
  return ops;
}

namespace {

// FolderMaker is the walk of OpenKeyFolder.
class FolderMaker : public keyfiles::FolderWalk {
 public:
  explicit FolderMaker(const std::string& dir)
      : dir_(dir.empty() ? "." : dir), user_(keyfiles::KeyUser::Current()) {}

 protected:
  Error Folder(const std::string& name, const struct stat& st) override {
    if (std::string risk = keyfiles::KeyFolderRisk(name, st, user_, std::nullopt); !risk.empty()) {
      return Error::New("error writing the key files to " + dir_ + ": " + risk);
    }
    return {};
  }

  Error Link(const std::string& name, const struct stat& st, const std::string& folder,
             const struct stat& folder_st) override {
    if (std::string risk = keyfiles::KeyLinkRisk(name, st, folder, folder_st, user_);
        !risk.empty()) {
      return Error::New("error writing the key files to " + dir_ + ": " + risk);
    }
    return {};
  }

  Error Missing(int at, const std::string& part, const std::string& name) override {
    // With this umask the mode passes whole: the folder is private from the
    // start, not narrowed after it was made.
    const mode_t old_mask = umask(077);
    const int rc = mkdirat(at, part.c_str(), 0700);
    const int e = errno;
    umask(old_mask);
    if (rc != 0) {
      return mu::SysErr("error creating folder " + dir_ + ": mkdir " + name, e);
    }
    return {};
  }

  Error Failed(const char* step, const std::string& name, int e) override {
    return mu::SysErr("error writing the key files to " + dir_ + ": " + step + " " + name, e);
  }

 private:
  const std::string dir_;
  const keyfiles::KeyUser user_;
};

}  // namespace

mu::Result<mu::ScopedFD> OpenKeyFolder(const std::string& dir) {
  FolderMaker maker(dir);
  return maker.Walk(dir, true);
}

namespace {

std::string existsText() { return mu::SysError(EEXIST) + " (use -force to replace it)"; }

}  // namespace

KeyWriter::KeyWriter(std::string dir, bool replace, FileOps& ops)
    : dir_(std::move(dir)), replace_(replace), ops_(ops) {}

void KeyWriter::Add(std::string what, const std::string& name, mode_t mode,
                    std::span<const uint8_t> bytes) {
  targets_.push_back(
      Target{std::move(what), name, JoinPath(dir_, name), mode, bytes, "", "", false});
}

std::string KeyWriter::Paths() const {
  std::string out;
  for (const Target& t : targets_) {
    out += t.path + "\n";
  }
  return out;
}

Error KeyWriter::check() const {
  for (const Target& t : targets_) {
    struct stat st;
    if (fstatat(folder_.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!replace_) {
        return Error::New("error writing " + t.what + " to " + t.path + ": open " + t.path + ": " +
                          existsText());
      }
      if (S_ISDIR(st.st_mode)) {
        return mu::SysErr("error writing " + t.what + " to " + t.path + ": replace " + t.path,
                          EISDIR);
      }
    } else if (errno != ENOENT) {
      return mu::SysErr("error writing " + t.what + " to " + t.path + ": stat " + t.path, errno);
    }
  }
  return {};
}

// Without replace each file is created exclusively, so one that appeared
// since the check is never overwritten. With it, all are written to hidden
// temporary files first; then, one target at a time, the old file is moved
// aside to a hidden name and the new one renamed into its place, so that a
// failure can move every old file back.
Error KeyWriter::Write(const std::function<void(const std::string&)>& warn) {
  auto [folder, open_err] = OpenKeyFolder(dir_);
  if (!open_err.ok()) {
    return open_err;
  }
  folder_ = std::move(folder);
  if (Error err = check(); !err.ok()) {
    return err;
  }
  for (Target& t : targets_) {
    if (Error err = writeOne(t); !err.ok()) {
      return err;
    }
  }
  if (replace_) {
    swapping_ = true;
    for (Target& t : targets_) {
      if (Error err = moveAside(t); !err.ok()) {
        return err;
      }
      if (ops_.Rename(folder_.get(), t.made, t.name) != 0) {
        return failed(t, mu::SysErr("replace " + t.path, errno));
      }
      t.made.clear();
      t.placed = true;
    }
  }
  if (Error err = syncFolder(); !err.ok()) {
    return err;
  }
  for (Target& t : targets_) {
    // The new set is complete; an old key left behind is only worth a
    // warning, but the user must know where it is.
    if (!t.backup.empty() && ops_.Unlink(folder_.get(), t.backup) != 0) {
      warn("warning: could not remove the old " + t.path + " from " + JoinPath(dir_, t.backup) +
           ": " + mu::SysError(errno));
    }
    t.backup.clear();
    t.made.clear();
  }
  for (const auto& [name, e] : strays_) {
    warn("warning: could not remove the empty temporary file " + JoinPath(dir_, name) + ": " +
         mu::SysError(e));
  }
  return {};
}

// Each file is created with its own mode, so it is never readable by more
// than that, not even for a moment; the umask can only have taken bits away,
// which the fchmod puts back.
Error KeyWriter::writeOne(Target& t) {
  int fd;
  if (!replace_) {
    fd = ops_.Open(folder_.get(), t.name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                   t.mode);
    if (fd < 0) {
      const int e = errno;
      return failed(t, e == EEXIST ? Error::New("open " + t.path + ": " + existsText())
                                   : mu::SysErr("open " + t.path, e));
    }
    t.made = t.name;
  } else {
    std::string temp = "." + t.name + ".XXXXXX";
    fd = ops_.MakeTemp(folder_.get(), temp, t.mode);
    if (fd < 0) {
      return failed(t, mu::SysErr("create temporary file for " + t.path, errno));
    }
    t.made = std::move(temp);
  }
  const std::string made = JoinPath(dir_, t.made);
  Error cause;
  if (ops_.Fchmod(fd, t.mode) != 0) {
    cause = mu::SysErr("chmod " + made, errno);
  } else if (!ops_.Write(fd, t.bytes)) {
    cause = mu::SysErr("write " + made, errno);
  } else if (ops_.Fsync(fd) != 0) {
    cause = mu::SysErr("sync " + made, errno);
  }
  if (!cause.ok()) {
    ops_.Close(fd);
    return failed(t, cause);
  }
  if (ops_.Close(fd) != 0) {
    return failed(t, mu::SysErr("close " + made, errno));
  }
  return {};
}

// moveAside renames the old file of t, if there is one, to a fresh hidden
// name in the same folder. A rename rather than a second link, so that a
// file which may not be moved (in a folder with the sticky bit, one of
// another user) stops the run before it leaves any name behind.
Error KeyWriter::moveAside(Target& t) {
  std::string backup = "." + t.name + ".old.XXXXXX";
  const int fd = ops_.MakeTemp(folder_.get(), backup, 0600);
  if (fd < 0) {
    return failed(t, mu::SysErr("create temporary file for " + t.path, errno));
  }
  ops_.Close(fd);
  if (ops_.Rename(folder_.get(), t.name, backup) != 0) {
    const int e = errno;
    if (ops_.Unlink(folder_.get(), backup) != 0) {
      strays_.emplace_back(backup, errno);
    }
    if (e == ENOENT) {
      return {};
    }
    return failed(t, mu::SysErr("replace " + t.path, e));
  }
  t.backup = std::move(backup);
  return {};
}

// syncFolder makes the new names durable; a folder that cannot be synced
// (EINVAL) has nothing more to make durable.
Error KeyWriter::syncFolder() {
  if (ops_.Fsync(folder_.get()) != 0 && errno != EINVAL) {
    return failedAll(mu::SysErr("sync " + (dir_.empty() ? std::string(".") : dir_), errno));
  }
  return {};
}

// rollBack undoes this run: every replaced file gets its old content back,
// every file this run made is removed. It returns what the user must know
// about the old files.
std::string KeyWriter::rollBack() {
  const int dir = folder_.get();
  std::string note;
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    Target& t = *it;
    if (!t.backup.empty()) {
      // The old file goes back over the new one, if that was placed.
      if (ops_.Rename(dir, t.backup, t.name) != 0) {
        note += "; the old " + t.path + " could not be put back (" + mu::SysError(errno) +
                ") and is kept in " + JoinPath(dir_, t.backup);
      }
      t.backup.clear();
    } else if (t.placed) {
      ops_.Unlink(dir, t.name);
    }
    if (!t.made.empty()) {
      ops_.Unlink(dir, t.made);
      t.made.clear();
    }
  }
  for (const auto& stray : strays_) {
    ops_.Unlink(dir, stray.first);
  }
  strays_.clear();
  if (note.empty() && swapping_) {
    return "; no key file was changed";
  }
  return note;
}

Error KeyWriter::failed(const Target& t, const Error& cause) {
  const std::string note = rollBack();
  return Error::New("error writing " + t.what + " to " + t.path + ": " + cause.text() + note);
}

Error KeyWriter::failedAll(const Error& cause) {
  const std::string note = rollBack();
  return Error::New("error writing the key files to " + (dir_.empty() ? "." : dir_) + ": " +
                    cause.text() + note);
}

}  // namespace keygen
