#include "internal/keyfiles/risks.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <string_view>

#include "internal/mu/scoped_fd.h"
#include "internal/mu/text.h"

namespace keyfiles {

namespace {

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

}  // namespace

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

}  // namespace keyfiles
