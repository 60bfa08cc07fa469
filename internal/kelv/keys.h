// The key files that a party loads at start, for bob, bob-connect and
// bob-keygen -fingerprint alike: the shared secret, Bob's public key and,
// for bob, Bob's private key, loaded in that order. Also the default names
// of the files, the test of whether anyone but their user could replace
// them, with the advice that fits the user who runs the command, and the
// walk along a path that finds every folder and link on which that depends.
#ifndef INTERNAL_KELV_KEYS_H_
#define INTERNAL_KELV_KEYS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/kelv/crypto.h"
#include "internal/mu/error.h"
#include "internal/mu/scoped_fd.h"

namespace kelv {

// The default names of the key files, as bob-keygen writes them.
inline constexpr char kSecretFileName[] = "secret.key";
inline constexpr char kPubFileName[] = "bob-pub.key";
inline constexpr char kPrivFileName[] = "bob-priv.key";

// KeyFiles names the key files. An empty priv means that no private key is
// loaded (alice's side).
struct KeyFiles {
  std::string secret = kSecretFileName;
  std::string pub = kPubFileName;
  std::string priv;
};

// Keys are the loaded keys; priv is empty when no private key was loaded.
struct Keys {
  Secret secret;
  PublicKey pub;
  PrivateKey priv;
};

// LoadKeys loads the files in the order secret, public key, private key,
// each only once the one before it loaded, and checks that the private key
// belongs to the public key. The error's text is the whole message, e.g.
// "error loading secret key from secret.key: open secret.key: no such file
// or directory".
//
// Once the files are loaded, warn is called with one line of warning for
// each way in which someone other than the caller and root could read a
// secret in them or replace what they hold, file by file in the order of
// loading: the file's own risks (KeyFileRisks), then those of the folders
// that decide what the file's path names (see FolderWalk: the file's folder
// and every folder above it, and those along a symbolic link's target) as
// KeyFolderRisk says, each folder once, and of the links on the way as
// KeyLinkRisk says, nearest to the file first. When a later file fails to
// load, the files before it are warned about first. When the private key
// does not belong to the public key, the error is all there is: a file in
// the wrong role would be warned about for the wrong reasons.
mu::Result<Keys> LoadKeys(const KeyFiles& files,
                          const std::function<void(const std::string&)>& warn);

// JoinPath returns name in the folder dir; an empty dir is the working
// folder.
std::string JoinPath(const std::string& dir, const std::string& name);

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

// FolderWalk follows a path as the system resolves it, one part at a time,
// but never lets the system follow a symbolic link: it reads each link and
// goes on along the link's target itself. So it meets every folder and
// link whose owner or writers decide what the path names: each folder that
// a part is looked up in, each link and the folders along its target, and,
// for a relative path, the working folder and every folder above it, up to
// "/". A subclass says what to do with each.
class FolderWalk {
 public:
  FolderWalk() = default;
  virtual ~FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Walk follows path. With whole, path names a folder, and Walk returns
  // that folder opened for reading (O_RDONLY | O_DIRECTORY); else path
  // names a file, and Walk returns the folder that holds the file (a link
  // followed to its end), opened with O_PATH. The error is the one that a
  // hook returned.
  mu::Result<mu::ScopedFD> Walk(const std::string& path, bool whole);

 protected:
  // Folder is called for each folder met, before anything is looked up in
  // it, and once only in the life of the FolderWalk. name shows the folder
  // as path writes it up to the first link; beyond a link, and above the
  // working folder, by its absolute path. An error stops the walk with it.
  virtual mu::Error Folder(const std::string& name, const struct stat& st) = 0;

  // Missing is called where the walk needs a folder and finds none: part
  // is missing in the folder at, or is neither a folder nor a link. name
  // shows it as Folder would. It may make the folder and return ok; the
  // walk then goes on into it. A part of a link's target is never made:
  // there, the walk fails with the error of open.
  virtual mu::Error Missing(int at, const std::string& part, const std::string& name) = 0;

  // Link is called for each symbolic link met, before it is read, and once
  // only in the life of the FolderWalk (the walk still follows it each
  // time): name shows the link as Folder would show it, st is the link's
  // own, and folder and folder_st show and describe the folder that holds
  // it. An error stops the walk with it.
  virtual mu::Error Link(const std::string& name, const struct stat& st, const std::string& folder,
                         const struct stat& folder_st) = 0;

  // Failed returns the error of a step of the walk ("open", "readlink")
  // that failed on name with the error number e.
  virtual mu::Error Failed(const char* step, const std::string& name, int e) = 0;

 private:
  // firstVisit tells whether the walk meets the file st for the first time.
  bool firstVisit(const struct stat& st);
  mu::Error visit(const std::string& name, const struct stat& st);
  mu::Error visitWorkingFolder(int fd, const std::string& absolute);

  std::vector<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace kelv

#endif  // INTERNAL_KELV_KEYS_H_
