#include "cmd/bob-keygen/key_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "internal/kelv/keys.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"

namespace keygen {

using mu::Error;

int FileOps::Open(const std::string& path, int flags, mode_t mode) {
  return open(path.c_str(), flags, mode);
}

int FileOps::MakeTemp(std::string& path, int flags) { return mkostemp(path.data(), flags); }

int FileOps::Fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }

bool FileOps::Write(int fd, std::span<const uint8_t> data) {
  return mu::WriteAll(fd,
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

int FileOps::Fsync(int fd) { return fsync(fd); }

int FileOps::Close(int fd) { return close(fd); }

int FileOps::Rename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str());
}

int FileOps::Unlink(const std::string& path) { return unlink(path.c_str()); }

FileOps& SystemFileOps() {
  static FileOps ops;
  return ops;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  if (dir.back() == '/') {
    return dir + name;
  }
  return dir + "/" + name;
}

Error MakeFolder(const std::string& dir) {
  struct stat st;
  if (dir.empty() || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return {};
  }
  auto failed = [&dir](const char* step, const std::string& part, int e) {
    return Error::New("error creating folder " + dir + ": " + step + " " + part + ": " +
                      mu::SysError(e));
  };
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && (dir[i] != '/' || dir[i - 1] == '/')) {
      continue;
    }
    const std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) == 0) {
      // The mode is set exactly, whatever the umask.
      if (chmod(part.c_str(), 0700) != 0) {
        return failed("chmod", part, errno);
      }
    } else if (errno != EEXIST) {
      return failed("mkdir", part, errno);
    }
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failed("mkdir", dir, EEXIST);
  }
  return {};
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
  const std::string dir = dir_.empty() ? "." : dir_;
  auto [risk, err] = kelv::KeyFolderRisk(dir);
  if (!err.ok() || !risk.empty()) {
    return Error::New("error writing the key files to " + dir + ": " +
                      (err.ok() ? risk : err.text()));
  }
  for (const Target& t : targets_) {
    struct stat st;
    if (lstat(t.path.c_str(), &st) == 0) {
      if (!replace_) {
        return Error::New("error writing " + t.what + " to " + t.path + ": open " + t.path + ": " +
                          existsText());
      }
      if (S_ISDIR(st.st_mode)) {
        return Error::New("error writing " + t.what + " to " + t.path + ": replace " + t.path +
                          ": " + mu::SysError(EISDIR));
      }
    } else if (errno != ENOENT) {
      return Error::New("error writing " + t.what + " to " + t.path + ": stat " + t.path + ": " +
                        mu::SysError(errno));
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
      if (ops_.Rename(t.made, t.path) != 0) {
        return failed(t, "replace " + t.path + ": " + mu::SysError(errno));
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
    if (!t.backup.empty() && ops_.Unlink(t.backup) != 0) {
      warn("warning: could not remove the old " + t.path + " from " + t.backup + ": " +
           mu::SysError(errno));
    }
    t.backup.clear();
    t.made.clear();
  }
  for (const auto& [path, e] : strays_) {
    warn("warning: could not remove the empty temporary file " + path + ": " + mu::SysError(e));
  }
  return {};
}

Error KeyWriter::writeOne(Target& t) {
  int fd;
  if (!replace_) {
    fd = ops_.Open(t.path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, t.mode);
    if (fd < 0) {
      const int e = errno;
      return failed(t, "open " + t.path + ": " + (e == EEXIST ? existsText() : mu::SysError(e)));
    }
    t.made = t.path;
  } else {
    // mkostemp creates the file with mode 0600, so the key is never
    // readable by others, not even for a moment.
    std::string temp = JoinPath(dir_, "." + t.name + ".XXXXXX");
    fd = ops_.MakeTemp(temp, O_CLOEXEC);
    if (fd < 0) {
      return failed(t, "create temporary file for " + t.path + ": " + mu::SysError(errno));
    }
    t.made = std::move(temp);
  }
  std::string reason;
  // The mode is set exactly, whatever the umask.
  if (ops_.Fchmod(fd, t.mode) != 0) {
    reason = "chmod " + t.made + ": " + mu::SysError(errno);
  } else if (!ops_.Write(fd, t.bytes)) {
    reason = "write " + t.made + ": " + mu::SysError(errno);
  } else if (ops_.Fsync(fd) != 0) {
    reason = "sync " + t.made + ": " + mu::SysError(errno);
  }
  if (!reason.empty()) {
    ops_.Close(fd);
    return failed(t, reason);
  }
  if (ops_.Close(fd) != 0) {
    return failed(t, "close " + t.made + ": " + mu::SysError(errno));
  }
  return {};
}

// moveAside renames the old file at t.path, if there is one, to a fresh
// hidden name in the same folder. A rename rather than a second link, so
// that a file which may not be moved (in a folder with the sticky bit, one
// of another user) stops the run before it leaves any name behind.
Error KeyWriter::moveAside(Target& t) {
  std::string backup = JoinPath(dir_, "." + t.name + ".old.XXXXXX");
  const int fd = ops_.MakeTemp(backup, O_CLOEXEC);
  if (fd < 0) {
    return failed(t, "create temporary file for " + t.path + ": " + mu::SysError(errno));
  }
  ops_.Close(fd);
  if (ops_.Rename(t.path, backup) != 0) {
    const int e = errno;
    if (ops_.Unlink(backup) != 0) {
      strays_.emplace_back(backup, errno);
    }
    if (e == ENOENT) {
      return {};
    }
    return failed(t, "replace " + t.path + ": " + mu::SysError(e));
  }
  t.backup = std::move(backup);
  return {};
}

// syncFolder makes the new names durable; a folder that cannot be synced
// (EINVAL) has nothing more to make durable.
Error KeyWriter::syncFolder() {
  const std::string dir = dir_.empty() ? "." : dir_;
  const int fd = ops_.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    return failedAll("open " + dir + ": " + mu::SysError(errno));
  }
  if (ops_.Fsync(fd) != 0 && errno != EINVAL) {
    const int e = errno;
    ops_.Close(fd);
    return failedAll("sync " + dir + ": " + mu::SysError(e));
  }
  ops_.Close(fd);
  return {};
}

// rollBack undoes this run: every replaced file gets its old content back,
// every file this run made is removed. It returns what the user must know
// about the old files.
std::string KeyWriter::rollBack() {
  std::string note;
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    Target& t = *it;
    if (!t.backup.empty()) {
      // The old file goes back over the new one, if that was placed.
      if (ops_.Rename(t.backup, t.path) != 0) {
        note += "; the old " + t.path + " could not be put back (" + mu::SysError(errno) +
                ") and is kept in " + t.backup;
      }
      t.backup.clear();
    } else if (t.placed) {
      ops_.Unlink(t.path);
    }
    if (!t.made.empty()) {
      ops_.Unlink(t.made);
      t.made.clear();
    }
  }
  for (const auto& stray : strays_) {
    ops_.Unlink(stray.first);
  }
  strays_.clear();
  if (note.empty() && swapping_) {
    return "; no key file was changed";
  }
  return note;
}

Error KeyWriter::failed(const Target& t, const std::string& reason) {
  const std::string note = rollBack();
  return Error::New("error writing " + t.what + " to " + t.path + ": " + reason + note);
}

Error KeyWriter::failedAll(const std::string& reason) {
  const std::string note = rollBack();
  return Error::New("error writing the key files to " + (dir_.empty() ? "." : dir_) + ": " +
                    reason + note);
}

}  // namespace keygen
