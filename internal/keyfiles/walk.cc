#include "internal/keyfiles/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace keyfiles {

using mu::Error;
using mu::Result;

namespace {

// The most symbolic links that one walk follows, as the system's own
// limit.
constexpr int kMaxLinks = 40;

// splitPath returns the parts of path between its slashes.
std::deque<std::string> splitPath(std::string_view path) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    if (end > i) {
      parts.emplace_back(path.substr(i, end - i));
    }
    i = end + 1;
  }
  return parts;
}

// joinName shows part inside the folder shown as dir.
std::string joinName(const std::string& dir, const std::string& part) {
  return JoinPath(dir == "." ? "" : dir, part);
}

// parentName shows the folder above the one shown as dir. Every name that a
// walk shows leads to its folder without a link, so taking off the last
// part leads to the folder above.
std::string parentName(const std::string& dir) {
  if (dir == "/") {
    return dir;
  }
  if (dir == "." || dir == ".." || dir.ends_with("/..")) {
    return dir == "." ? ".." : dir + "/..";
  }
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// workingFolder returns the absolute path of the working folder, or "."
// when the system cannot tell it; names above it are then relative.
std::string workingFolder() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      return buf.data();
    }
    if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) {
      return ".";
    }
    buf.resize(buf.size() * 2);
  }
}

// readLink returns the target of the link opened (O_PATH | O_NOFOLLOW) as
// fd; errno tells why when it returns false.
bool readLink(int fd, std::string* target) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) {
      return false;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    if (buf.size() >= PATH_MAX * 4) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  if (dir.back() == '/') {
    return dir + name;
  }
  return dir + "/" + name;
}

bool FolderWalk::firstVisit(const struct stat& st) {
  for (const auto& [dev, ino] : seen_) {
    if (dev == st.st_dev && ino == st.st_ino) {
      return false;
    }
  }
  seen_.emplace_back(st.st_dev, st.st_ino);
  return true;
}

Error FolderWalk::visit(const std::string& name, const struct stat& st) {
  return firstVisit(st) ? Folder(name, st) : Error();
}

// visitWorkingFolder visits the working folder, open as fd, and every folder
// above it, from "/" down; absolute is the working folder's absolute path,
// which names them.
Error FolderWalk::visitWorkingFolder(int fd, const std::string& absolute) {
  struct Found {
    std::string name;
    struct stat st;
  };
  std::vector<Found> chain(1);
  chain[0].name = ".";
  if (fstat(fd, &chain[0].st) != 0) {
    return Failed("stat", ".", errno);
  }
  // Up by "..", which the system resolves from the folder itself, until
  // ".." is the folder itself: "/".
  std::string name = absolute;
  mu::ScopedFD up(openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int failed = 0;
  for (;;) {
    name = parentName(name);
    struct stat st;
    if (!up.ok() || fstat(up.get(), &st) != 0) {
      failed = errno;
      break;
    }
    if (sameFile(st, chain.back().st)) {
      break;
    }
    chain.push_back({name, st});
    up.reset(openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (Error err = visit(it->name, it->st); !err.ok()) {
      return err;
    }
  }
  if (failed != 0) {
    return Failed("open", name, failed);
  }
  return {};
}

Result<mu::ScopedFD> FolderWalk::Walk(const std::string& path, bool whole) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::deque<std::string> parts = splitPath(path);
  // shown names the folder at as path writes it, until a link is crossed;
  // real is its absolute path, and names it from then on.
  std::string shown = absolute ? "/" : ".";
  std::string real = absolute ? "/" : workingFolder();
  mu::ScopedFD at(open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.ok()) {
    return {{}, Failed("open", shown, errno)};
  }
  struct stat at_st;  // what at is, for the links found in it
  if (fstat(at.get(), &at_st) != 0) {
    return {{}, Failed("stat", shown, errno)};
  }
  if (absolute) {
    if (Error err = visit(shown, at_st); !err.ok()) {
      return {{}, err};
    }
  } else if (Error err = visitWorkingFolder(at.get(), real); !err.ok()) {
    return {{}, err};
  }

  bool through_link = false;
  size_t link_parts = 0;  // how many parts at the front come from a link
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    const bool in_link = link_parts > 0;
    link_parts -= in_link ? 1 : 0;
    const bool last = parts.empty();
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      shown = parentName(shown);
      real = parentName(real);
      mu::ScopedFD up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (!up.ok() || fstat(up.get(), &st) != 0) {
        return {{}, Failed("open", shown, errno)};
      }
      if (Error err = visit(shown, st); !err.ok()) {
        return {{}, err};
      }
      at = std::move(up);
      at_st = st;
      continue;
    }

    const std::string name = joinName(shown, part);
    mu::ScopedFD fd(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.ok() && fstat(fd.get(), &st) != 0) {
      return {{}, Failed("stat", name, errno)};
    }
    if (!whole && last && (!fd.ok() || !S_ISLNK(st.st_mode))) {
      break;  // the file itself, whatever it is now: its folder is at
    }
    if (fd.ok() && S_ISLNK(st.st_mode)) {
      // The link is judged by the descriptor that it is then read from, so
      // the link judged is the link followed.
      if (firstVisit(st)) {
        if (Error err = Link(name, st, shown, at_st); !err.ok()) {
          return {{}, err};
        }
      }
      std::string target;
      if (++links > kMaxLinks) {
        return {{}, Failed("open", name, ELOOP)};
      }
      if (!readLink(fd.get(), &target)) {
        return {{}, Failed("readlink", name, errno)};
      }
      std::deque<std::string> more = splitPath(target);
      link_parts += more.size();
      parts.insert(parts.begin(), more.begin(), more.end());
      through_link = true;
      shown = real;
      if (!target.empty() && target[0] == '/') {
        shown = real = "/";
        at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at.ok() || fstat(at.get(), &at_st) != 0) {
          return {{}, Failed("open", shown, errno)};
        }
        if (Error err = visit(shown, at_st); !err.ok()) {
          return {{}, err};
        }
      } else if (target.empty()) {
        return {{}, Failed("open", name, ENOENT)};
      }
      continue;
    }
    if (!fd.ok() || !S_ISDIR(st.st_mode)) {
      const int e = fd.ok() ? ENOTDIR : errno;
      if (in_link || (e != ENOENT && e != ENOTDIR)) {
        return {{}, Failed("open", name, e)};
      }
      if (Error err = Missing(at.get(), part, name); !err.ok()) {
        return {{}, err};
      }
      fd.reset(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
      if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        return {{}, Failed("open", name, errno)};
      }
    }
    if (Error err = visit(name, st); !err.ok()) {
      return {{}, err};
    }
    at = std::move(fd);
    at_st = st;
    real = joinName(real, part);
    shown = through_link ? real : name;
  }
  if (!whole) {
    return {std::move(at), {}};
  }
  // "." is looked up in the folder itself, so this is the folder checked.
  mu::ScopedFD folder(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) {
    return {{}, Failed("open", shown, errno)};
  }
  return {std::move(folder), {}};
}

}  // namespace keyfiles
