// Who could read a secret in a key file or replace what it holds, other
// than the user who runs the command and root: the file's owner, group and
// others by its mode, the owners and writers of the folders on its path,
// and strangers who could have planted a link there. Each risk comes as one
// sentence with the advice that fits the user who runs the command.
#ifndef INTERNAL_KEYFILES_RISKS_H_
#define INTERNAL_KEYFILES_RISKS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/keyfiles/read.h"

namespace keyfiles {

// KeyUser is the user who runs the command, as far as the advice in a
// warning depends on it: root may change what others own, a user only what
// is theirs, and a folder of one's own is no way out when the folder at risk
// is one's home or above it.
class KeyUser {
 public:
  // A file or folder, as its device and inode number.
  using FileID = std::pair<dev_t, ino_t>;

  // KeyUser is the user uid, whose home folder and the folders above it up
  // to "/" are home, nearest first.
  KeyUser(uid_t uid, std::vector<FileID> home) : uid_(uid), home_(std::move(home)) {}

  // Current returns the user of the process (its effective uid); its home
  // folder is looked up in the user database when first asked for.
  static KeyUser Current();

  uid_t uid() const { return uid_; }

  // HomeLevel returns 0 when st is the user's home folder, n when it is the
  // folder n levels above it, and -1 otherwise or when the home folder is
  // not known.
  int HomeLevel(const struct stat& st) const;

 private:
  explicit KeyUser(uid_t uid) : uid_(uid) {}

  uid_t uid_;
  mutable std::optional<std::vector<FileID>> home_;
};

// KeyFileRisks tells whether anyone but user and root could read a secret
// in the key file at path or replace what it holds: what names the file
// ("secret key"), info is what the loader saw of it, secret tells whether
// reading it is a risk too, and folder_owner is the owner of the folder
// that holds it, when known. It returns one sentence for each risk: the
// file belongs to another user; group or others may read or change a
// secret, or change a public key. Each names the file, its owner and mode,
// who could do what, and a fix that user can carry out without harm to
// anyone ("secret key file keys/secret.key is owned by bob (uid 1000) and
// has mode 0644: group and others can read it; fix: chmod 600
// keys/secret.key"): a change of mode when the file is user's or user is
// root; else a copy that user owns.
std::vector<std::string> KeyFileRisks(const std::string& what, const std::string& path,
                                      const KeyFileInfo& info, bool secret,
                                      std::optional<uid_t> folder_owner, const KeyUser& user);

// KeyFolderRisk tells whether anyone but user and root could replace files
// in the folder that st describes and name shows: its owner, when that is
// another user, or group and others, when they may write to it and it is
// not sticky. key_owner is the owner of the key file on whose path the
// folder lies, or nullopt for files yet to be made, which will be user's.
// It returns one sentence that names the folder, its owner and mode, who
// could replace the key files and a fix that user can carry out without
// harm to anyone ("key folder keys is owned by bob (uid 1000) and has mode
// 0777: group and others can replace the key files in it; fix: chmod go-w
// keys"), or "" when nobody else could. A folder of the user's own is fixed
// by a change of mode; root is told to run the command as the user who
// owns a folder that only that user may write, when the keys are or will
// be that user's; everyone else is told to use a folder of their own,
// unless the folder is on the way to their home folder: then they are
// given the command that root must run.
std::string KeyFolderRisk(const std::string& name, const struct stat& st, const KeyUser& user,
                          std::optional<uid_t> key_owner);

// KeyLinkRisk tells whether the symbolic link that st describes and name
// shows may lead user where a stranger chose: in a sticky folder that group
// or others may write, anyone who may write there can plant a link, so a
// link there is to be followed only when it belongs to user or to the
// folder's owner, as the kernel's own rule for such folders has it. folder
// and folder_st show and describe the link's folder. It returns one
// sentence that names the link, its owner, its folder and the fix, or ""
// when the link may be followed.
std::string KeyLinkRisk(const std::string& name, const struct stat& st, const std::string& folder,
                        const struct stat& folder_st, const KeyUser& user);

}  // namespace keyfiles

#endif  // INTERNAL_KEYFILES_RISKS_H_
