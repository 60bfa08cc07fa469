#include "internal/kelv/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mu/text.h"

namespace kelv {

using mu::Error;
using mu::Result;

namespace {

using Warn = std::function<void(const std::string&)>;

// UserEntry is what the user database tells of a user.
struct UserEntry {
  std::string name;
  std::string home;
};

// userEntry looks user uid up in the user database; nullopt when it does not
// know the user.
std::optional<UserEntry> userEntry(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int e = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0 || found == nullptr) {
      return std::nullopt;
    }
    return UserEntry{found->pw_name, found->pw_dir};
  }
}

// userName returns the name of user uid, or "" when the user database does
// not know it.
std::string userName(uid_t uid) {
  std::optional<UserEntry> entry = userEntry(uid);
  return entry ? entry->name : std::string();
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

// The fix for a folder that is not the user's to change: the keys move out
// of it, and nobody else's folder changes.
constexpr char kOwnFolder[] =
    "keep the key files in a folder of your own, e.g. mkdir -m 700 ~/keys";

// isOtherUser tells whether uid is neither user nor root.
bool isOtherUser(uid_t uid, const KeyUser& user) { return uid != user.uid() && uid != 0; }

// asRoot marks a command that only root may run, for a user who is not root.
std::string asRoot(const KeyUser& user) { return user.uid() == 0 ? "" : " (as root)"; }

// runAsOwner is the fix for root where the keys lie in what another user
// owns alone: the keys are that user's, and so is the command. Giving that
// user's files to root would take them from their owner.
std::string runAsOwner(uid_t owner) {
  return "run the command as " + ownerText(owner) + ", not as root";
}

// ownCopy is the fix for a key file that user may not change: a copy that
// user owns, with mode. It replaces the file in its folder when that folder
// is user's, so the key keeps its name; else it goes to a folder of user's
// own.
std::string ownCopy(const std::string& path, unsigned mode, std::optional<uid_t> folder_owner,
                    const KeyUser& user) {
  const std::string install = mu::Sprintf("install -m %03o ", mode) + shellWord(path);
  if (folder_owner == user.uid()) {
    const std::string copy = shellWord(path + ".new");
    return install + " " + copy + " && mv -f " + copy + " " + shellWord(path);
  }
  return "copy it to a folder of your own, e.g. mkdir -p -m 700 ~/keys && " + install + " ~/keys/";
}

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

// folderChain returns the folder at path and every folder above it up to
// "/", nearest first; as far as it can open them.
std::vector<KeyUser::FileID> folderChain(const std::string& path) {
  std::vector<KeyUser::FileID> chain;
  mu::ScopedFD fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  while (fd.ok() && fstat(fd.get(), &st) == 0) {
    const KeyUser::FileID id(st.st_dev, st.st_ino);
    if (!chain.empty() && chain.back() == id) {
      break;  // ".." of "/" is "/"
    }
    chain.push_back(id);
    fd.reset(openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return chain;
}

// KeyFileCheck warns about the files of one LoadKeys call.
class KeyFileCheck : public FolderWalk {
 public:
  explicit KeyFileCheck(const Warn& warn) : warn_(warn), user_(KeyUser::Current()) {}

  // File warns about the loaded file at path, what names it; secret tells
  // whether reading it is a risk too. Then about the folders and links that
  // decide what path leads to, each once for all the files of the call.
  void File(const char* what, const std::string& path, const KeyFileInfo& info, bool secret) {
    // The walk meets the folders from "/" down; they are told from the
    // file up. Where it cannot go on (the file was renamed since it was
    // read, or a link of /proc names a pipe), the folders it met are all
    // there is to tell, and the file's folder is not known.
    risks_.clear();
    key_owner_ = info.uid;
    auto [folder, err] = Walk(path, false);
    std::optional<uid_t> folder_owner;
    struct stat st;
    if (err.ok() && fstat(folder.get(), &st) == 0) {
      folder_owner = st.st_uid;
    }
    for (const std::string& risk : KeyFileRisks(what, path, info, secret, folder_owner, user_)) {
      warn_("warning: " + risk);
    }
    for (auto it = risks_.rbegin(); it != risks_.rend(); ++it) {
      warn_("warning: " + *it);
    }
  }

 protected:
  Error Folder(const std::string& name, const struct stat& st) override {
    if (std::string risk = KeyFolderRisk(name, st, user_, key_owner_); !risk.empty()) {
      risks_.push_back(std::move(risk));
    }
    return {};
  }
  Error Link(const std::string& name, const struct stat& st, const std::string& folder,
             const struct stat& folder_st) override {
    if (std::string risk = KeyLinkRisk(name, st, folder, folder_st, user_); !risk.empty()) {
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
  const KeyUser user_;
  uid_t key_owner_ = 0;  // of the file whose path is walked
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

KeyUser KeyUser::Current() { return KeyUser(geteuid()); }

int KeyUser::HomeLevel(const struct stat& st) const {
  if (!home_) {
    std::optional<UserEntry> entry = userEntry(uid_);
    home_ = entry && !entry->home.empty() ? folderChain(entry->home) : std::vector<FileID>();
  }
  for (size_t i = 0; i < home_->size(); i++) {
    if ((*home_)[i] == FileID(st.st_dev, st.st_ino)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<std::string> KeyFileRisks(const std::string& what, const std::string& path,
                                      const KeyFileInfo& info, bool secret,
                                      std::optional<uid_t> folder_owner, const KeyUser& user) {
  std::vector<std::string> risks;
  auto head = [&] { return what + " file " + ownedText(path, info.uid, info.perm); };
  const unsigned copy_mode = secret ? 0600 : 0644;
  if (isOtherUser(info.uid, user)) {
    const std::string fix = user.uid() == 0 && folder_owner == info.uid
                                ? runAsOwner(info.uid)
                                : ownCopy(path, copy_mode, folder_owner, user);
    risks.push_back(head() + "that user can " + (secret ? "read and change" : "change") +
                    " it; fix: " + fix);
  }
  // A public key may be read by all, but whoever can change it can
  // replace Bob's key.
  const unsigned exposed = info.perm & (secret ? 066u : 022u);
  if (exposed != 0) {
    // Only the owner and root may change a file's mode; root narrowing it
    // takes nothing from the owner.
    const std::string fix =
        info.uid == user.uid() || user.uid() == 0
            ? std::string("chmod ") + (secret ? "600 " : "go-w ") + shellWord(path)
            : ownCopy(path, copy_mode, folder_owner, user);
    risks.push_back(head() + accessText(exposed) + "; fix: " + fix);
  }
  return risks;
}

std::string KeyFolderRisk(const std::string& name, const struct stat& st, const KeyUser& user,
                          std::optional<uid_t> key_owner) {
  const unsigned perm = st.st_mode & 07777;
  const bool shared = (perm & 022) != 0;
  // In a sticky folder only a file's owner, the folder's owner and root may
  // rename or remove the file.
  const bool replaceable = shared && (perm & S_ISVTX) == 0;
  const std::string head = "key folder " + ownedText(name, st.st_uid, perm);
  const std::string word = shellWord(name);
  if (isOtherUser(st.st_uid, user)) {
    std::string who = "that user";
    if (replaceable) {
      who += (perm & 022) == 022 ? ", group and others" : " and " + writersText(perm);
    }
    std::string fix;
    if (const int level = user.HomeLevel(st); level >= 0) {
      // No folder of the user's own is out of this one's reach: it must go
      // to the user, or above the home folder to root.
      std::string to = level == 0 ? userName(user.uid()) : "root";
      if (to.empty()) {
        to = std::to_string(user.uid());
      }
      fix = "chown " + shellWord(to) + " " + word + (replaceable ? " && chmod go-w " + word : "") +
            asRoot(user);
    } else if (user.uid() == 0 && !shared && key_owner.value_or(st.st_uid) == st.st_uid) {
      // The keys are that user's, or will be: that user can use them.
      fix = runAsOwner(st.st_uid);
    } else {
      fix = kOwnFolder;
    }
    return head + who + " can replace the key files in it; fix: " + fix;
  }
  if (!replaceable) {
    return "";
  }
  std::string fix;
  if (st.st_uid == user.uid()) {
    fix = "chmod go-w " + word;
  } else if (user.HomeLevel(st) >= 0) {
    fix = "chmod go-w " + word + asRoot(user);
  } else {
    // Root's folder that others may write is shared on purpose: narrowing
    // it would lock them out.
    fix = kOwnFolder;
  }
  return head + writersText(perm) + " can replace the key files in it; fix: " + fix;
}

std::string KeyLinkRisk(const std::string& name, const struct stat& st, const std::string& folder,
                        const struct stat& folder_st, const KeyUser& user) {
  const unsigned perm = folder_st.st_mode & 07777;
  if ((perm & S_ISVTX) == 0 || (perm & 022) == 0 || st.st_uid == user.uid() ||
      st.st_uid == folder_st.st_uid) {
    return "";
  }
  return mu::Sprintf(
      "link %s is owned by %s and lies in %s, a sticky folder of %s that %s can write (mode "
      "%04o): that user can point it at other files; fix: %s",
      name.c_str(), ownerText(st.st_uid).c_str(), folder.c_str(),
      ownerText(folder_st.st_uid).c_str(), writersText(perm).c_str(), perm, kOwnFolder);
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

Result<Keys> LoadKeys(const KeyFiles& files, const Warn& warn) {
  KeyFileCheck check(warn);
  Keys keys;
  KeyFileInfo secret_info, pub_info, priv_info;
  // warnAbout warns about the first n files, in the order loaded.
  auto warnAbout = [&](int n) {
    if (n >= 1) {
      check.File("secret key", files.secret, secret_info, true);
    }
    if (n >= 2) {
      check.File("Bob's public key", files.pub, pub_info, false);
    }
    if (n >= 3) {
      check.File("Bob's private key", files.priv, priv_info, true);
    }
  };
  auto [secret, secret_err] = LoadSecretKey(files.secret, &secret_info);
  if (!secret_err.ok()) {
    return {{}, loadError("secret key", files.secret, secret_err)};
  }
  keys.secret = std::move(secret);

  auto [pub, pub_err] = LoadPubDH(files.pub, &pub_info);
  if (!pub_err.ok()) {
    warnAbout(1);
    return {{}, loadError("Bob's public key", files.pub, pub_err)};
  }
  keys.pub = pub;

  if (files.priv.empty()) {
    warnAbout(2);
    return {std::move(keys), {}};
  }
  auto [priv, priv_err] = LoadPrivDH(files.priv, &priv_info);
  if (!priv_err.ok()) {
    warnAbout(2);
    return {{}, loadError("Bob's private key", files.priv, priv_err)};
  }
  // A private key of another pair could never read alice's first message:
  // refuse it before any connection is made. Files swapped between -pub and
  // -priv have the modes of their true roles, so their warnings would
  // mislead: the refusal comes alone.
  if (!priv.Public().Equal(keys.pub)) {
    return {{},
            Error::New(mu::Sprintf(
                "error loading Bob's private key from %s: it does not belong to Bob's public key "
                "in %s",
                files.priv.c_str(), files.pub.c_str()))};
  }
  warnAbout(3);
  keys.priv = std::move(priv);
  return {std::move(keys), {}};
}

}  // namespace kelv
