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

// Place is where a walk stands: the folder at, which the next part is
// looked up in, by two names, and the parts still to go.
struct FolderWalk::Place {
  mu::ScopedFD at;
  struct stat at_st;  // what at is, for the links found in it
  // shown names at as path writes it, until a link is crossed; real is its
  // absolute path, and names it from then on.
  std::string shown;
  std::string real;
  std::deque<std::string> parts;
  size_t link_parts = 0;  // how many parts at the front come from a link
  bool through_link = false;
  int links = 0;  // followed so far
};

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
  Place p;
  if (Error err = start(p, path); !err.ok()) {
    return {{}, err};
  }
  while (!p.parts.empty()) {
    const std::string part = std::move(p.parts.front());
    p.parts.pop_front();
    const bool in_link = p.link_parts > 0;
    p.link_parts -= in_link ? 1 : 0;
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      if (Error err = up(p); !err.ok()) {
        return {{}, err};
      }
      continue;
    }
    auto [at_file, err] = lookUp(p, part, in_link, whole);
    if (!err.ok()) {
      return {{}, err};
    }
    if (at_file) {
      break;
    }
  }
  return finish(p, whole);
}

// start begins a walk of path: parts become its parts, and at the folder it
// starts from, "/" for an absolute path, else the working folder, which is
// visited with every folder above it.
Error FolderWalk::start(Place& p, const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  p.parts = splitPath(path);
  p.shown = absolute ? "/" : ".";
  p.real = absolute ? "/" : workingFolder();
  p.at.reset(open(p.shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!p.at.ok()) {
    return Failed("open", p.shown, errno);
  }
  if (fstat(p.at.get(), &p.at_st) != 0) {
    return Failed("stat", p.shown, errno);
  }
  return absolute ? visit(p.shown, p.at_st) : visitWorkingFolder(p.at.get(), p.real);
}

// up goes up a folder, for a part "..": at becomes the folder above it,
// which is visited, and shown and real name that folder.
Error FolderWalk::up(Place& p) {
  p.shown = parentName(p.shown);
  p.real = parentName(p.real);
  mu::ScopedFD above(openat(p.at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!above.ok() || fstat(above.get(), &st) != 0) {
    return Failed("open", p.shown, errno);
  }
  if (Error err = visit(p.shown, st); !err.ok()) {
    return err;
  }
  p.at = std::move(above);
  p.at_st = st;
  return {};
}

// lookUp looks part up in at and takes the step that it calls for: follow a
// link, or enter a folder, made first where it is missing. It changes p
// only through those steps, and returns true, without a step, when part is
// the file that the walk was after.
Result<bool> FolderWalk::lookUp(Place& p, const std::string& part, bool in_link, bool whole) {
  const std::string name = joinName(p.shown, part);
  mu::ScopedFD fd(openat(p.at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const int open_errno = errno;
  struct stat st;
  if (fd.ok() && fstat(fd.get(), &st) != 0) {
    return {false, Failed("stat", name, errno)};
  }
  const bool link = fd.ok() && S_ISLNK(st.st_mode);
  if (!whole && p.parts.empty() && !link) {
    return {true, {}};  // the file itself, whatever it is now: its folder is at
  }
  if (link) {
    return {false, followLink(p, fd.get(), st, name)};
  }
  if (!fd.ok() || !S_ISDIR(st.st_mode)) {
    const int e = fd.ok() ? ENOTDIR : open_errno;
    if (in_link || (e != ENOENT && e != ENOTDIR)) {
      return {false, Failed("open", name, e)};
    }
    if (Error err = makeFolder(p, part, name, fd, st); !err.ok()) {
      return {false, err};
    }
  }
  return {false, enter(p, std::move(fd), st, part, name)};
}

// followLink follows a link: the parts of its target go before the rest,
// names are absolute from here on (shown becomes real), and at becomes "/"
// for an absolute target, which is visited. fd is the link, opened with
// O_PATH | O_NOFOLLOW, st is its own and name shows it.
Error FolderWalk::followLink(Place& p, int fd, const struct stat& st, const std::string& name) {
  // The link is judged by the descriptor that it is then read from, so the
  // link judged is the link followed.
  if (firstVisit(st)) {
    if (Error err = Link(name, st, p.shown, p.at_st); !err.ok()) {
      return err;
    }
  }
  if (++p.links > kMaxLinks) {
    return Failed("open", name, ELOOP);
  }
  std::string target;
  if (!readLink(fd, &target)) {
    return Failed("readlink", name, errno);
  }
  std::deque<std::string> more = splitPath(target);
  p.link_parts += more.size();
  p.parts.insert(p.parts.begin(), more.begin(), more.end());
  p.through_link = true;
  p.shown = p.real;
  if (target.empty()) {
    return Failed("open", name, ENOENT);
  }
  if (target[0] != '/') {
    return {};
  }
  p.shown = p.real = "/";
  p.at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!p.at.ok() || fstat(p.at.get(), &p.at_st) != 0) {
    return Failed("open", p.shown, errno);
  }
  return visit(p.shown, p.at_st);
}

// makeFolder lets Missing make part, which at lacks as a folder, then
// opens what it made: fd and st become that folder. It leaves p as it was.
Error FolderWalk::makeFolder(const Place& p, const std::string& part, const std::string& name,
                             mu::ScopedFD& fd, struct stat& st) {
  if (Error err = Missing(p.at.get(), part, name); !err.ok()) {
    return err;
  }
  fd.reset(openat(p.at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || fstat(fd.get(), &st) != 0) {
    return Failed("open", name, errno);
  }
  return {};
}

// enter goes into the folder part, open as fd, after it is visited: at
// becomes that folder, real names it, and shown names it as path writes it,
// or by real beyond a link.
Error FolderWalk::enter(Place& p, mu::ScopedFD fd, const struct stat& st, const std::string& part,
                        const std::string& name) {
  if (Error err = visit(name, st); !err.ok()) {
    return err;
  }
  p.at = std::move(fd);
  p.at_st = st;
  p.real = joinName(p.real, part);
  p.shown = p.through_link ? p.real : name;
  return {};
}

// finish ends the walk where p stands: the folder that holds the file, or,
// with whole, the folder that path names, opened for reading.
Result<mu::ScopedFD> FolderWalk::finish(Place& p, bool whole) {
  if (!whole) {
    return {std::move(p.at), {}};
  }
  // "." is looked up in the folder itself, so this is the folder checked.
  mu::ScopedFD folder(openat(p.at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) {
    return {{}, Failed("open", p.shown, errno)};
  }
  return {std::move(folder), {}};
}

}  // namespace keyfiles
