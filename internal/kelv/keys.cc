#include "internal/kelv/keys.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

// folderOf returns the folder that holds path, as dirname does.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// ownedText is the start of every warning about path: "P is owned by U
// (uid N) and has mode 0644: ". It looks the owner up in the user
// database, so it is made only for a warning that is written.
std::string ownedText(const std::string& path, uid_t uid, unsigned perm) {
  return mu::Sprintf("%s is owned by %s and has mode %04o: ", path.c_str(), ownerText(uid).c_str(),
                     perm);
}

std::string folderRisk(const std::string& dir, const struct stat& st) {
  const unsigned perm = st.st_mode & 07777;
  if (isOtherUser(st.st_uid)) {
    return "key folder " + ownedText(dir, st.st_uid, perm) +
           "that user can replace the key files in it; fix: " + takeOverCommand(dir);
  }
  // In a sticky folder only a file's owner, the folder's owner and root may
  // rename or remove the file.
  if ((perm & 022) != 0 && (perm & S_ISVTX) == 0) {
    return "key folder " + ownedText(dir, st.st_uid, perm) + writersText(perm) +
           " can replace the key files in it; fix: chmod go-w " + shellWord(dir);
  }
  return "";
}

// KeyFileCheck warns about the files of one LoadKeys call.
class KeyFileCheck {
 public:
  explicit KeyFileCheck(const Warn& warn) : warn_(warn) {}

  // File warns about the loaded file at path, what names it; secret tells
  // whether reading it is a risk too. Then its folder, unless that was
  // checked already.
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
    folder(folderOf(path));
  }

 private:
  void folder(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      return;  // the file was read through it; there is nothing to tell
    }
    for (const auto& [dev, ino] : seen_) {
      if (dev == st.st_dev && ino == st.st_ino) {
        return;
      }
    }
    seen_.emplace_back(st.st_dev, st.st_ino);
    if (std::string risk = folderRisk(dir, st); !risk.empty()) {
      warn_("warning: " + risk);
    }
  }

  const Warn& warn_;
  std::vector<std::pair<dev_t, ino_t>> seen_;
};

Error loadError(const char* what, const std::string& path, const Error& err) {
  return Error::New(mu::Sprintf("error loading %s from %s: %s", what, path.c_str(), err.c_str()));
}

}  // namespace

Result<std::string> KeyFolderRisk(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    return {{}, Error::New("stat " + dir + ": " + mu::SysError(errno))};
  }
  return {folderRisk(dir, st), {}};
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
