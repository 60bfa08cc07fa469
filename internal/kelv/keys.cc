#include "internal/kelv/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mu/text.h"

namespace kelv {

using mu::Error;
using mu::Result;

namespace {

using Warn = std::function<void(const std::string&)>;

// userName returns the name of user uid, or "" when the user database does
// not know it.
std::string userName(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int e = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return e == 0 && found != nullptr ? std::string(found->pw_name) : std::string();
  }
}

// ownerText names the user uid as "name (uid N)", or "uid N" for a user
// without a name.
std::string ownerText(uid_t uid) {
  const std::string name = userName(uid);
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + " (" + id + ")";
}

// shellWord returns s as one word of a shell command: unchanged when it
// holds only characters that no shell treats specially, else in single
// quotes.
std::string shellWord(std::string_view s) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,:/@%";
  if (!s.empty() && s.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(s);
  }
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// takeOverCommand is the command that gives path to the caller; only root
// may run it.
std::string takeOverCommand(const std::string& path) {
  const uid_t me = geteuid();
  std::string user = userName(me);
  if (user.empty()) {
    user = std::to_string(me);
  }
  return "chown " + shellWord(user) + " " + shellWord(path) + (me == 0 ? "" : " (as root)");
}

// isOtherUser tells whether uid is neither the caller nor root.
bool isOtherUser(uid_t uid) { return uid != geteuid() && uid != 0; }

// accessText says what the permission bits in perm let group and others do,
// as "group can read it" or "group can change it and others can read and
// change it".
std::string accessText(unsigned perm) {
  auto verb = [](unsigned bits) -> std::string {
    switch (bits & 06) {
      case 04:
        return "read";
      case 02:
        return "change";
      default:
        return "read and change";
    }
  };
  const unsigned group = (perm >> 3) & 06;
  const unsigned others = perm & 06;
  if (group == others) {
    return "group and others can " + verb(group) + " it";
  }
  if (others == 0) {
    return "group can " + verb(group) + " it";
  }
  if (group == 0) {
    return "others can " + verb(others) + " it";
  }
  return "group can " + verb(group) + " it and others can " + verb(others) + " it";
}

// writersText names the classes that the write bits of perm let write.
std::string writersText(unsigned perm) {
  const bool group = (perm & 020) != 0;
  const bool others = (perm & 002) != 0;
  return group && others ? "group and others" : group ? "group" : "others";
}

// ownedText is the start of every warning about path: "P is owned by U
// (uid N) and has mode 0644: ". It looks the owner up in the user
// database, so it is made only for a warning that is written.
std::string ownedText(const std::string& path, uid_t uid, unsigned perm) {
  return mu::Sprintf("%s is owned by %s and has mode %04o: ", path.c_str(), ownerText(uid).c_str(),
                     perm);
}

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

// KeyFileCheck warns about the files of one LoadKeys call.
class KeyFileCheck : public FolderWalk {
 public:
  explicit KeyFileCheck(const Warn& warn) : warn_(warn) {}

  // File warns about the loaded file at path, what names it; secret tells
  // whether reading it is a risk too. Then about the folders that decide
  // what path leads to, each folder once for all the files of the call.
  void File(const char* what, const std::string& path, const KeyFileInfo& info, bool secret) {
    auto head = [&] {
      return mu::Sprintf("warning: %s file ", what) + ownedText(path, info.uid, info.perm);
    };
    if (isOtherUser(info.uid)) {
      warn_(head() + "that user can " + (secret ? "read and change" : "change") +
            " it; fix: " + takeOverCommand(path));
    }
    // A public key may be read by all, but whoever can change it can
    // replace Bob's key.
    const unsigned exposed = info.perm & (secret ? 066u : 022u);
    if (exposed != 0) {
      warn_(head() + accessText(exposed) + "; fix: chmod " + (secret ? "600 " : "go-w ") +
            shellWord(path));
    }
    // The walk meets the folders from "/" down; they are told from the
    // file up. Where it cannot go on (the file was renamed since it was
    // read, or a link of /proc names a pipe), the folders it met are all
    // there is to tell.
    risks_.clear();
    static_cast<void>(Walk(path, false));
    for (auto it = risks_.rbegin(); it != risks_.rend(); ++it) {
      warn_("warning: " + *it);
    }
  }

 protected:
  Error Folder(const std::string& name, const struct stat& st) override {
    if (std::string risk = KeyFolderRisk(name, st); !risk.empty()) {
      risks_.push_back(std::move(risk));
    }
    return {};
  }
  Error Missing(int, const std::string&, const std::string& name) override {
    return Error::New("open " + name + ": " + mu::SysError(ENOENT));
  }
  Error Failed(const char* step, const std::string& name, int e) override {
    return Error::New(std::string(step) + " " + name + ": " + mu::SysError(e));
  }

 private:
  const Warn& warn_;
  std::vector<std::string> risks_;
};

Error loadError(const char* what, const std::string& path, const Error& err) {
  return Error::New(mu::Sprintf("error loading %s from %s: %s", what, path.c_str(), err.c_str()));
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

std::string KeyFolderRisk(const std::string& name, const struct stat& st) {
  const unsigned perm = st.st_mode & 07777;
  if (isOtherUser(st.st_uid)) {
    return "key folder " + ownedText(name, st.st_uid, perm) +
           "that user can replace the key files in it; fix: " + takeOverCommand(name);
  }
  // In a sticky folder only a file's owner, the folder's owner and root may
  // rename or remove the file.
  if ((perm & 022) != 0 && (perm & S_ISVTX) == 0) {
    return "key folder " + ownedText(name, st.st_uid, perm) + writersText(perm) +
           " can replace the key files in it; fix: chmod go-w " + shellWord(name);
  }
  return "";
}

Error FolderWalk::visit(const std::string& name, const struct stat& st) {
  for (const auto& [dev, ino] : seen_) {
    if (dev == st.st_dev && ino == st.st_ino) {
      return {};
    }
  }
  seen_.emplace_back(st.st_dev, st.st_ino);
  return Folder(name, st);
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
  if (absolute) {
    struct stat st;
    if (fstat(at.get(), &st) != 0) {
      return {{}, Failed("stat", shown, errno)};
    }
    if (Error err = visit(shown, st); !err.ok()) {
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
        if (!at.ok() || fstat(at.get(), &st) != 0) {
          return {{}, Failed("open", shown, errno)};
        }
        if (Error err = visit(shown, st); !err.ok()) {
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

Result<Keys> LoadKeys(const KeyFiles& files, const Warn& warn) {
  KeyFileCheck check(warn);
  Keys keys;
  KeyFileInfo info;
  auto [secret, secret_err] = LoadSecretKey(files.secret, &info);
  if (!secret_err.ok()) {
    return {{}, loadError("secret key", files.secret, secret_err)};
  }
  check.File("secret key", files.secret, info, true);
  keys.secret = std::move(secret);

  auto [pub, pub_err] = LoadPubDH(files.pub, &info);
  if (!pub_err.ok()) {
    return {{}, loadError("Bob's public key", files.pub, pub_err)};
  }
  check.File("Bob's public key", files.pub, info, false);
  keys.pub = pub;

  if (files.priv.empty()) {
    return {std::move(keys), {}};
  }
  auto [priv, priv_err] = LoadPrivDH(files.priv, &info);
  if (!priv_err.ok()) {
    return {{}, loadError("Bob's private key", files.priv, priv_err)};
  }
  check.File("Bob's private key", files.priv, info, true);
  // A private key of another pair could never read alice's first message:
  // refuse it before any connection is made.
  if (!priv.Public().Equal(keys.pub)) {
    return {{},
            Error::New(mu::Sprintf(
                "error loading Bob's private key from %s: it does not belong to Bob's public key "
                "in %s",
                files.priv.c_str(), files.pub.c_str()))};
  }
  keys.priv = std::move(priv);
  return {std::move(keys), {}};
}

}  // namespace kelv
