#include "internal/keyfiles/risks.h"

#include <pwd.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/keyfiles/read.h"
#include "internal/mu/text.h"
#include "internal/testutil/texts.h"

namespace keyfiles {
namespace {

using testutil::FillIn;
using testutil::Owner;

// The users of the advice tables: root, the user who runs the command and
// another user, as uids that are nobody's on a test machine.
constexpr uid_t kRoot = 0;
constexpr uid_t kUser = 4001;
constexpr uid_t kOther = 4002;

// nameOf is how a command names the user uid.
std::string nameOf(uid_t uid) {
  const struct passwd* pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string modeText(unsigned mode) { return mu::Sprintf("%04o", mode); }

// Where a folder of the advice table lies for the user who runs the
// command. The tables give every user the same home folder: inode 100 of
// device 1, below inodes 10 and 2.
enum class Where { kElsewhere, kHome, kAboveHome };

KeyUser tableUser(uid_t uid) { return KeyUser(uid, {{1, 100}, {1, 10}, {1, 2}}); }

struct stat folderStat(uid_t owner, unsigned mode, Where where) {
  struct stat st = {};
  st.st_dev = 1;
  st.st_ino = where == Where::kHome ? 100 : where == Where::kAboveHome ? 10 : 500;
  st.st_uid = owner;
  st.st_mode = S_IFDIR | mode;
  return st;
}

// Each fix can be carried out by the one who runs the command, and harms
// nobody: no folder of another user or a shared one is given to root or
// narrowed, root runs as the owner of what only that owner may change, and
// a command that only root may run says so.
TEST(KeyAdviceTest, FolderAdviceFitsWhoRunsTheCommand) {
  struct Case {
    const char* name;
    uid_t runs, owner;
    unsigned mode;
    Where where;
    std::string want;  // after "key folder F is owned by O and has mode M: "; "" for none
    // The owner of the key files; none for files yet to be made.
    std::optional<uid_t> keys = std::nullopt;
  };
  const std::string own =
      "fix: keep the key files in a folder of your own, e.g. mkdir -m 700 ~/keys";
  const std::string run_as_user = "fix: run the command as " + Owner(kUser) + ", not as root";
  const std::string f = "/srv/keys";
  const Case cases[] = {
      // Keys made with root's rights in a user's folder are that user's.
      {"RootInAUsersFolder", kRoot, kUser, 0755, Where::kElsewhere,
       "that user can replace the key files in it; " + run_as_user},
      {"RootWithAUsersKeysInTheirFolder", kRoot, kUser, 0700, Where::kElsewhere,
       "that user can replace the key files in it; " + run_as_user, kUser},
      // Root's own keys there: that user could not read them.
      {"RootWithOwnKeysInAUsersFolder", kRoot, kUser, 0755, Where::kElsewhere,
       "that user can replace the key files in it; " + own, kRoot},
      // A folder that others may write is no user's alone.
      {"RootInAUsersFolderForAll", kRoot, kUser, 0777, Where::kElsewhere,
       "that user, group and others can replace the key files in it; " + own},
      {"RootInAUsersStickyFolder", kRoot, kUser, 01777, Where::kElsewhere,
       "that user can replace the key files in it; " + own},
      {"UserInAnotherUsersFolderForAll", kUser, kOther, 0777, Where::kElsewhere,
       "that user, group and others can replace the key files in it; " + own},
      {"UserInAnotherUsersFolderForGroup", kUser, kOther, 02775, Where::kElsewhere,
       "that user and group can replace the key files in it; " + own},
      {"UserInAnotherUsersFolderForOthers", kUser, kOther, 0757, Where::kElsewhere,
       "that user and others can replace the key files in it; " + own},
      {"UserInAnotherUsersFolder", kUser, kOther, 0755, Where::kElsewhere,
       "that user can replace the key files in it; " + own},
      // Root's folder that others may write is shared on purpose.
      {"UserInRootsFolderForGroup", kUser, kRoot, 02775, Where::kElsewhere,
       "group can replace the key files in it; " + own},
      {"UserInRootsFolderForAll", kUser, kRoot, 0777, Where::kElsewhere,
       "group and others can replace the key files in it; " + own},
      // One's own folder is one's own to narrow.
      {"UserInOwnFolderForGroup", kUser, kUser, 0770, Where::kElsewhere,
       "group can replace the key files in it; fix: chmod go-w " + f},
      {"RootInOwnFolderForAll", kRoot, kRoot, 0777, Where::kElsewhere,
       "group and others can replace the key files in it; fix: chmod go-w " + f},
      // On the way to the home folder, a folder of one's own is no way out.
      {"UserBelowRootsFolderForGroup", kUser, kRoot, 0775, Where::kAboveHome,
       "group can replace the key files in it; fix: chmod go-w " + f + " (as root)"},
      {"UserWhoseHomeIsAnotherUsers", kUser, kOther, 0755, Where::kHome,
       "that user can replace the key files in it; fix: chown " + nameOf(kUser) + " " + f +
           " (as root)"},
      {"UserBelowAnotherUsersFolderForAll", kUser, kOther, 0777, Where::kAboveHome,
       "that user, group and others can replace the key files in it; fix: chown root " + f +
           " && chmod go-w " + f + " (as root)"},
      {"RootWhoseHomeIsAnotherUsers", kRoot, kOther, 0700, Where::kHome,
       "that user can replace the key files in it; fix: chown root " + f},
      // No risk.
      {"UserInRootsFolder", kUser, kRoot, 0755, Where::kElsewhere, ""},
      {"UserInRootsStickyFolderForAll", kUser, kRoot, 01777, Where::kElsewhere, ""},
      {"UserInRootsStickyFolderForGroup", kUser, kRoot, 03770, Where::kAboveHome, ""},
      {"UserInOwnFolder", kUser, kUser, 0700, Where::kHome, ""},
      {"RootInOwnFolder", kRoot, kRoot, 0755, Where::kElsewhere, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.want.empty()
                                 ? ""
                                 : "key folder " + f + " is owned by " + Owner(c.owner) +
                                       " and has mode " + modeText(c.mode) + ": " + c.want;
    EXPECT_EQ(KeyFolderRisk(f, folderStat(c.owner, c.mode, c.where), tableUser(c.runs), c.keys),
              want);
  }
}

// A key file that is not the user's to change gets a copy that the user
// owns: in place when the folder is the user's, else in a folder of the
// user's own.
TEST(KeyAdviceTest, FileAdviceFitsWhoRunsTheCommand) {
  struct Case {
    const char* name;
    uid_t runs, owner;
    unsigned mode;
    bool secret;  // else the public key
    std::optional<uid_t> folder;
    std::vector<std::string> want;  // after "... has mode M: "; {} is the path
  };
  const std::string in_place_600 = "install -m 600 {} {}.new && mv -f {}.new {}";
  const std::string in_place_644 = "install -m 644 {} {}.new && mv -f {}.new {}";
  const std::string elsewhere_600 =
      "copy it to a folder of your own, e.g. mkdir -p -m 700 ~/keys && install -m 600 {} ~/keys/";
  const std::string elsewhere_644 =
      "copy it to a folder of your own, e.g. mkdir -p -m 700 ~/keys && install -m 644 {} ~/keys/";
  const std::string run_as_user = "run the command as " + Owner(kUser) + ", not as root";
  const Case cases[] = {
      // Root's file in the user's folder: a chmod would need root, and would
      // lock the user out.
      {"UserWithRootsSecretForAllInOwnFolder",
       kUser,
       kRoot,
       0644,
       true,
       kUser,
       {"group and others can read it; fix: " + in_place_600}},
      {"UserWithRootsPublicKeyForAllInOwnFolder",
       kUser,
       kRoot,
       0666,
       false,
       kUser,
       {"group and others can change it; fix: " + in_place_644}},
      {"UserWithRootsSecretForAllInRootsFolder",
       kUser,
       kRoot,
       0644,
       true,
       kRoot,
       {"group and others can read it; fix: " + elsewhere_600}},
      {"UserWithRootsSecretInAFolderNotKnown",
       kUser,
       kRoot,
       0640,
       true,
       std::nullopt,
       {"group can read it; fix: " + elsewhere_600}},
      {"UserWithAnotherUsersPublicKeyInOwnFolder",
       kUser,
       kOther,
       0644,
       false,
       kUser,
       {"that user can change it; fix: " + in_place_644}},
      {"UserWithAnotherUsersSecretInTheirFolder",
       kUser,
       kOther,
       0640,
       true,
       kOther,
       {"that user can read and change it; fix: " + elsewhere_600,
        "group can read it; fix: " + elsewhere_600}},
      {"UserWithOwnSecretForGroup",
       kUser,
       kUser,
       0640,
       true,
       kRoot,
       {"group can read it; fix: chmod 600 {}"}},
      {"UserWithOwnPublicKeyForAll",
       kUser,
       kUser,
       0666,
       false,
       kUser,
       {"group and others can change it; fix: chmod go-w {}"}},
      // Root with a user's keys in that user's folder: they are the user's.
      {"RootWithAUsersSecretInTheirFolder",
       kRoot,
       kUser,
       0600,
       true,
       kUser,
       {"that user can read and change it; fix: " + run_as_user}},
      {"RootWithAUsersSecretForAllInTheirFolder",
       kRoot,
       kUser,
       0604,
       true,
       kUser,
       {"that user can read and change it; fix: " + run_as_user,
        "others can read it; fix: chmod 600 {}"}},
      {"RootWithAUsersSecretInRootsFolder",
       kRoot,
       kUser,
       0600,
       true,
       kRoot,
       {"that user can read and change it; fix: " + in_place_600}},
      {"RootWithAUsersPublicKeyInAnotherUsersFolder",
       kRoot,
       kUser,
       0644,
       false,
       kOther,
       {"that user can change it; fix: " + elsewhere_644}},
      {"RootWithOwnSecretForAll",
       kRoot,
       kRoot,
       0644,
       true,
       kUser,
       {"group and others can read it; fix: chmod 600 {}"}},
      // No risk.
      {"UserWithRootsPrivateSecret", kUser, kRoot, 0600, true, kUser, {}},
      {"UserWithRootsPublicKey", kUser, kRoot, 0644, false, kRoot, {}},
      {"RootWithOwnPublicKey", kRoot, kRoot, 0644, false, kUser, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.secret ? "keys/secret.key" : "keys/bob-pub.key";
    const std::string what = c.secret ? "secret key" : "Bob's public key";
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      want.push_back(what + " file " + path + " is owned by " + Owner(c.owner) + " and has mode " +
                     modeText(c.mode) + ": " + FillIn(w, path));
    }
    EXPECT_EQ(KeyFileRisks(what, path, KeyFileInfo{c.owner, c.mode}, c.secret, c.folder,
                           tableUser(c.runs)),
              want);
  }
}

}  // namespace
}  // namespace keyfiles
