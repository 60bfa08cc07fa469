#include "internal/kelv/keys.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/crypto.h"
#include "internal/mu/bytes.h"
#include "internal/mu/text.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/texts.h"

namespace kelv {
namespace {

using testutil::FillIn;
using testutil::Owner;

// expand puts me, the owner, in place of ME in a warning, then the folder in
// place of every {}: in that order, since the folder's random name may hold
// ME itself.
std::string expand(std::string warning, const std::string& folder, const std::string& me) {
  warning.replace(warning.find("ME"), 2, me);
  return FillIn(warning, folder);
}

// KeysTest makes a folder with a valid key set, whose modes each test sets.
class KeysTest : public testing::Test {
 protected:
  void SetUp() override { makeKeys(top_); }

  // makeKeys writes a valid key set into dir, which it makes if needed.
  void makeKeys(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    const Secret secret = GenerateSecret();
    const auto [priv, pub] = GenerateDH();
    testutil::PutFile(dir + "/" + kSecretFileName, secret.reveal());
    testutil::PutFile(dir + "/" + kPubFileName, pub.raw());
    testutil::PutFile(dir + "/" + kPrivFileName, priv.Bytes().reveal());
  }

  // load loads the key set in dir and returns the warnings; priv tells
  // whether the private key is loaded too.
  static std::vector<std::string> load(const std::string& dir, bool priv = true) {
    KeyFiles files;
    files.secret = dir + "/" + kSecretFileName;
    files.pub = dir + "/" + kPubFileName;
    if (priv) {
      files.priv = dir + "/" + kPrivFileName;
    }
    std::vector<std::string> warnings;
    auto [keys, err] =
        LoadKeys(files, [&warnings](const std::string& w) { warnings.push_back(w); });
    EXPECT_TRUE(err.ok()) << err.text();
    return warnings;
  }

  testutil::TempDir tmp_{"kelv_keys"};
  const std::string top_ = tmp_.path();
};

TEST(KeyFilesTest, DefaultNames) {
  const KeyFiles files;
  EXPECT_EQ(files.secret, "secret.key");
  EXPECT_EQ(files.pub, "bob-pub.key");
  EXPECT_EQ(files.priv, "");
  EXPECT_STREQ(kPrivFileName, "bob-priv.key");
}

TEST_F(KeysTest, WarnsAboutWhatGroupAndOthersCouldDo) {
  // In the warnings, {} stands for the folder; ME for the caller.
  struct Case {
    const char* name;
    unsigned secret, pub, priv, folder;
    std::vector<std::string> want;
  };
  const std::string head = "warning: secret key file {}/secret.key is owned by ME and has mode ";
  const std::string priv_head =
      "warning: Bob's private key file {}/bob-priv.key is owned by ME and has mode ";
  const std::string pub_head =
      "warning: Bob's public key file {}/bob-pub.key is owned by ME and has mode ";
  const Case cases[] = {
      {"Private", 0600, 0644, 0600, 0700, {}},
      {"OwnerMayDoAnything", 0700, 0755, 0400, 0755, {}},
      {"StickyFolderForAll", 0600, 0644, 0600, 01777, {}},
      {"SecretForAll",
       0644,
       0644,
       0600,
       0700,
       {head + "0644: group and others can read it; fix: chmod 600 {}/secret.key"}},
      {"SecretForOthers",
       0604,
       0644,
       0600,
       0700,
       {head + "0604: others can read it; fix: chmod 600 {}/secret.key"}},
      {"SecretMixed",
       0646,
       0644,
       0600,
       0700,
       {head + "0646: group can read it and others can read and change it; "
               "fix: chmod 600 {}/secret.key"}},
      {"PrivateKeyForGroupToWrite",
       0600,
       0644,
       0620,
       0700,
       {priv_head + "0620: group can change it; fix: chmod 600 {}/bob-priv.key"}},
      {"PrivateKeyForGroup",
       0600,
       0644,
       0660,
       0700,
       {priv_head + "0660: group can read and change it; fix: chmod 600 {}/bob-priv.key"}},
      {"PublicKeyForGroupToWrite",
       0600,
       0664,
       0600,
       0700,
       {pub_head + "0664: group can change it; fix: chmod go-w {}/bob-pub.key"}},
      {"PublicKeyForAllToWrite",
       0600,
       0666,
       0600,
       0700,
       {pub_head + "0666: group and others can change it; fix: chmod go-w {}/bob-pub.key"}},
      {"FolderForAllToWrite",
       0600,
       0644,
       0600,
       0777,
       {"warning: key folder {} is owned by ME and has mode 0777: group and others can replace "
        "the key files in it; fix: chmod go-w {}"}},
      {"FolderForGroupToWrite",
       0600,
       0644,
       0600,
       0770,
       {"warning: key folder {} is owned by ME and has mode 0770: group can replace the key "
        "files in it; fix: chmod go-w {}"}},
      // Each file as it is loaded; the folder once, after the first file.
      {"InOrder",
       0640,
       0646,
       0604,
       0707,
       {head + "0640: group can read it; fix: chmod 600 {}/secret.key",
        "warning: key folder {} is owned by ME and has mode 0707: others can replace the key "
        "files in it; fix: chmod go-w {}",
        pub_head + "0646: others can change it; fix: chmod go-w {}/bob-pub.key",
        priv_head + "0604: others can read it; fix: chmod 600 {}/bob-priv.key"}},
  };
  const std::string me = Owner(geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod((top_ + "/secret.key").c_str(), c.secret), 0);
    ASSERT_EQ(chmod((top_ + "/bob-pub.key").c_str(), c.pub), 0);
    ASSERT_EQ(chmod((top_ + "/bob-priv.key").c_str(), c.priv), 0);
    ASSERT_EQ(chmod(top_.c_str(), c.folder), 0);
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      want.push_back(expand(w, top_, me));
    }
    EXPECT_EQ(load(top_), want);
  }
}

TEST_F(KeysTest, WithoutPrivateKeyItsFileIsNotLookedAt) {
  ASSERT_EQ(chmod((top_ + "/bob-priv.key").c_str(), 0666), 0);
  EXPECT_EQ(load(top_, false), std::vector<std::string>{});
}

TEST_F(KeysTest, FixQuotesThePathForTheShell) {
  const std::string dir = top_ + "/it's mine";
  makeKeys(dir);
  ASSERT_EQ(chmod((dir + "/secret.key").c_str(), 0640), 0);
  const std::vector<std::string> got = load(dir);
  ASSERT_EQ(got.size(), 1u);
  const std::string quoted = "'" + top_ + "/it'\\''s mine/secret.key'";
  EXPECT_TRUE(got[0].ends_with("; fix: chmod 600 " + quoted)) << got[0];
}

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

// AsUser makes uid the effective user of the process while it lives; only
// root can, and root comes back after.
class AsUser {
 public:
  explicit AsUser(uid_t uid) { ok_ = seteuid(uid) == 0; }
  ~AsUser() {
    if (ok_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The advice follows the real owners of the file and its folder, and the
// user who runs: here another user than root, with a public key and a
// secret that root made.
TEST_F(KeysTest, AdviceFollowsTheOwnersOfTheFileAndItsFolder) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the key files to root and their folder to another user";
  }
  constexpr uid_t kNobody = 65534;
  const std::string keys = top_ + "/keys";
  makeKeys(keys);
  ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
  ASSERT_EQ(chown((keys + "/bob-priv.key").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod((keys + "/secret.key").c_str(), 0644), 0);
  ASSERT_EQ(chmod((keys + "/bob-pub.key").c_str(), 0666), 0);
  const std::string root = Owner(0);
  const std::string secret = keys + "/secret.key";
  const std::string pub = keys + "/bob-pub.key";
  struct Case {
    const char* name;
    uid_t folder_owner;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"InTheUsersFolder",
       kNobody,
       {"warning: secret key file " + secret + " is owned by " + root +
            " and has mode 0644: group and others can read it; fix: install -m 600 " + secret +
            " " + secret + ".new && mv -f " + secret + ".new " + secret,
        "warning: Bob's public key file " + pub + " is owned by " + root +
            " and has mode 0666: group and others can change it; fix: install -m 644 " + pub + " " +
            pub + ".new && mv -f " + pub + ".new " + pub}},
      {"InRootsFolder",
       0,
       {"warning: secret key file " + secret + " is owned by " + root +
            " and has mode 0644: group and others can read it; fix: copy it to a folder of your "
            "own, e.g. mkdir -p -m 700 ~/keys && install -m 600 " +
            secret + " ~/keys/",
        "warning: Bob's public key file " + pub + " is owned by " + root +
            " and has mode 0666: group and others can change it; fix: copy it to a folder of "
            "your own, e.g. mkdir -p -m 700 ~/keys && install -m 644 " +
            pub + " ~/keys/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(keys.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(keys.c_str(), 0755), 0);
    std::vector<std::string> got;
    {
      AsUser as(kNobody);
      ASSERT_TRUE(as.ok()) << mu::SysError(errno);
      got = load(keys);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Key files that do not belong together are refused before anything is
// said about them: swapped, each has the mode of its true role, and a
// warning would give the fix for the wrong one. A private key that fails
// to load comes after the warnings about the files loaded before it.
TEST_F(KeysTest, KeysThatDoNotBelongTogetherAreRefusedFirst) {
  ASSERT_EQ(chmod((top_ + "/secret.key").c_str(), 0640), 0);
  ASSERT_EQ(chmod(top_.c_str(), 0770), 0);
  const std::string secret = top_ + "/secret.key";
  const std::string pub = top_ + "/bob-pub.key";
  const std::string priv = top_ + "/bob-priv.key";
  const std::string me = Owner(geteuid());
  const std::vector<std::string> before = {
      "warning: secret key file " + secret + " is owned by " + me +
          " and has mode 0640: group can read it; fix: chmod 600 " + secret,
      "warning: key folder " + top_ + " is owned by " + me +
          " and has mode 0770: group can replace the key files in it; fix: chmod go-w " + top_,
  };
  struct Case {
    const char* name;
    std::string pub, priv;
    std::vector<std::string> warnings;
    std::string err;
  };
  const Case cases[] = {
      {"Swapped",
       priv,
       pub,
       {},
       "error loading Bob's private key from " + pub +
           ": it does not belong to Bob's public key in " + priv},
      {"PublicKeyForBoth",
       pub,
       pub,
       {},
       "error loading Bob's private key from " + pub +
           ": it does not belong to Bob's public key in " + pub},
      {"PrivateKeyMissing", pub, top_ + "/none.key", before,
       "error loading Bob's private key from " + top_ + "/none.key: open " + top_ +
           "/none.key: no such file or directory"},
      {"InTheirRoles", pub, priv, before, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFiles files;
    files.secret = secret;
    files.pub = c.pub;
    files.priv = c.priv;
    std::vector<std::string> warnings;
    auto [keys, err] =
        LoadKeys(files, [&warnings](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A link in a sticky folder that others may write is followed without a
// word only when it is the caller's or the folder owner's: anyone else who
// may write there could have planted it, to lead to another key set.
TEST_F(KeysTest, LinkOfAStrangerInASharedFolderIsWarnedAbout) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a link and a folder to other users";
  }
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kThird = 4242;
  struct Case {
    const char* name;
    uid_t folder_owner;
    unsigned folder_mode;
    uid_t link_owner;
    std::vector<std::string> want;  // {} is the case's folder
  };
  const std::string own =
      "fix: keep the key files in a folder of your own, e.g. mkdir -m 700 ~/keys";
  const std::string root = Owner(0);
  const std::string nobody = Owner(kNobody);
  const std::string third = Owner(kThird);
  const Case cases[] = {
      {"StickyForAll",
       0,
       01777,
       kNobody,
       {"warning: link {}/team/keys is owned by " + nobody +
        " and lies in {}/team, a sticky folder of " + root +
        " that group and others can write (mode 1777): that user can point it at other files; " +
        own}},
      {"StickyForGroup",
       0,
       03770,
       kNobody,
       {"warning: link {}/team/keys is owned by " + nobody +
        " and lies in {}/team, a sticky folder of " + root +
        " that group can write (mode 3770): that user can point it at other files; " + own}},
      {"StickyForOthersOfAnotherUser",
       kThird,
       01757,
       kNobody,
       {"warning: link {}/team/keys is owned by " + nobody +
            " and lies in {}/team, a sticky folder of " + third +
            " that others can write (mode 1757): that user can point it at other files; " + own,
        "warning: key folder {}/team is owned by " + third +
            " and has mode 1757: that user can replace the key files in it; " + own}},
      // The caller's own link, and the folder owner's.
      {"CallersLink", 0, 01777, 0, {}},
      {"FolderOwnersLink",
       kThird,
       01777,
       kThird,
       {"warning: key folder {}/team is owned by " + third +
        " and has mode 1777: that user can replace the key files in it; " + own}},
      // Nobody but its owner may write to the folder: the link is its.
      {"StickyForNobodyElse", 0, 01755, kNobody, {}},
      // Without the sticky bit the folder itself is the risk.
      {"NotSticky",
       0,
       0777,
       kNobody,
       {"warning: key folder {}/team is owned by " + root +
        " and has mode 0777: group and others can replace the key files in it; "
        "fix: chmod go-w {}/team"}},
  };
  ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = top_ + "/" + c.name;
    const std::string team = base + "/team";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    makeKeys(base + "/mine");
    ASSERT_EQ(mkdir(team.c_str(), 0700), 0);
    ASSERT_EQ(symlink("../mine", (team + "/keys").c_str()), 0);
    ASSERT_EQ(lchown((team + "/keys").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(chown(team.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(team.c_str(), c.folder_mode), 0);
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      want.push_back(FillIn(w, base));
    }
    // Once for the three files.
    EXPECT_EQ(load(team + "/keys"), want);
  }
}

// The files and the folder of another user, as root sees them: they are
// that user's keys, so that user is the one to run the command.
TEST_F(KeysTest, WarnsAboutWhatAnotherUserOwns) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the key files to another user";
  }
  constexpr uid_t kOther = 65534;
  const std::string other = Owner(kOther);
  const std::string inner = top_ + "/keys";
  makeKeys(inner);
  ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
  for (const char* name : {"", "/secret.key", "/bob-pub.key", "/bob-priv.key"}) {
    ASSERT_EQ(chown((inner + name).c_str(), kOther, kOther), 0) << name;
  }
  ASSERT_EQ(chmod(inner.c_str(), 0755), 0);
  const std::string fix = "fix: run the command as " + other + ", not as root";
  const std::vector<std::string> want = {
      FillIn("warning: secret key file {}/secret.key is owned by " + other +
                 " and has mode 0600: that user can read and change it; " + fix,
             inner),
      FillIn("warning: key folder {} is owned by " + other +
                 " and has mode 0755: that user can replace the key files in it; " + fix,
             inner),
      FillIn("warning: Bob's public key file {}/bob-pub.key is owned by " + other +
                 " and has mode 0600: that user can change it; " + fix,
             inner),
      FillIn("warning: Bob's private key file {}/bob-priv.key is owned by " + other +
                 " and has mode 0600: that user can read and change it; " + fix,
             inner),
  };
  EXPECT_EQ(load(inner), want);

  // Root's own files and folders are never a risk.
  for (const char* name : {"", "/secret.key", "/bob-pub.key", "/bob-priv.key"}) {
    ASSERT_EQ(chown((inner + name).c_str(), 0, 0), 0) << name;
  }
  EXPECT_EQ(load(inner), std::vector<std::string>{});
}

// Every folder that decides what a key path names is looked at: the
// folders above the key folder, up to "/", and those along each link.
TEST_F(KeysTest, WarnsAboutEveryFolderOnTheWay) {
  struct Case {
    const char* name;
    // Made in order under the case's own folder B: "d NAME MODE" a folder,
    // "k NAME" a key set in a folder, "l NAME TARGET" a link ({} is B).
    std::vector<std::string> make;
    const char* keys;               // the folder of the key names, under B
    std::vector<std::string> want;  // {} is B
  };
  const std::string risk = "warning: key folder {}/";
  const Case cases[] = {
      {"AncestorForAllToWrite",
       {"d a 0777", "d a/b 0700", "k a/b"},
       "a/b",
       {"warning: key folder {}/a is owned by ME and has mode 0777: group and others can replace "
        "the key files in it; fix: chmod go-w {}/a"}},
      {"PrivateFolderInStickyFolder", {"d a 01777", "d a/b 0700", "k a/b"}, "a/b", {}},
      {"NearestFirst",
       {"d a 0770", "d a/b 0707", "k a/b"},
       "a/b",
       {"warning: key folder {}/a/b is owned by ME and has mode 0707: others can replace the key "
        "files in it; fix: chmod go-w {}/a/b",
        "warning: key folder {}/a is owned by ME and has mode 0770: group can replace the key "
        "files in it; fix: chmod go-w {}/a"}},
      // Key names that are links: the folder of the files they lead to.
      {"LinkedFilesInAFolderForAll",
       {"d real 0777", "k real", "d mine 0700", "l mine/secret.key {}/real/secret.key",
        "l mine/bob-pub.key ../real/bob-pub.key", "l mine/bob-priv.key ../real/bob-priv.key"},
       "mine",
       {"warning: key folder {}/real is owned by ME and has mode 0777: group and others can "
        "replace the key files in it; fix: chmod go-w {}/real"}},
      // A linked folder: the folder that holds the link, not its target.
      {"LinkInAFolderForAll",
       {"d mine 0700", "k mine", "d w 0777", "l w/keys ../mine"},
       "w/keys",
       {"warning: key folder {}/w is owned by ME and has mode 0777: group and others can replace "
        "the key files in it; fix: chmod go-w {}/w"}},
      // A folder along a link's target, named by its absolute path.
      {"LinkThroughAFolderForAll",
       {"d w 0777", "d w/mine 0700", "k w/mine", "l keys w/mine"},
       "keys",
       {"warning: key folder {}/w is owned by ME and has mode 0777: group and others can replace "
        "the key files in it; fix: chmod go-w {}/w"}},
  };
  const std::string me = Owner(geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = top_ + "/" + c.name;
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    for (const std::string& step : c.make) {
      const std::string kind = step.substr(0, 1);
      const std::string rest = step.substr(2);
      const std::string name = base + "/" + rest.substr(0, rest.find(' '));
      const std::string arg =
          rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
      if (kind == "d") {
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0) << name;
        ASSERT_EQ(chmod(name.c_str(), std::stoul(arg, nullptr, 8)), 0) << name;
      } else if (kind == "k") {
        makeKeys(name);
      } else {
        ASSERT_EQ(symlink(FillIn(arg, base).c_str(), name.c_str()), 0) << name;
      }
    }
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      want.push_back(expand(w, base, me));
    }
    EXPECT_EQ(load(base + "/" + c.keys), want);
  }
}

// WorkingFolderTest runs in a folder of its own, and goes back after.
class WorkingFolderTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    ASSERT_TRUE(in_.ok());
  }

  const testutil::InFolder in_{top_};
};

// The default names have no folder: theirs is the working folder, ".".
TEST_F(WorkingFolderTest, BareNamesInAFolderForAllWarnAboutIt) {
  ASSERT_EQ(chmod(top_.c_str(), 0777), 0);
  KeyFiles files;
  files.priv = kPrivFileName;
  std::vector<std::string> warnings;
  auto [keys, err] = LoadKeys(files, [&warnings](const std::string& w) { warnings.push_back(w); });
  chmod(top_.c_str(), 0700);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "warning: key folder . is owned by " + Owner(geteuid()) +
                          " and has mode 0777: group and others can replace the key files in "
                          "it; fix: chmod go-w ."});
}

// Walker records the folders that a walk visits, and how it stops.
class Walker : public FolderWalk {
 public:
  std::vector<std::string> visited;

 protected:
  mu::Error Folder(const std::string& name, const struct stat&) override {
    visited.push_back(name);
    return {};
  }
  mu::Error Link(const std::string& name, const struct stat&, const std::string&,
                 const struct stat&) override {
    visited.push_back("link " + name);
    return {};
  }
  mu::Error Missing(int, const std::string& part, const std::string& name) override {
    return mu::Error::New("missing " + part + " as " + name);
  }
  mu::Error Failed(const char* step, const std::string& name, int e) override {
    return mu::Error::New(std::string(step) + " " + name + ": " + mu::SysError(e));
  }
};

TEST_F(WorkingFolderTest, WalkVisitsEveryFolderOnTheWayFromTheTop) {
  for (const char* d : {"a", "a/b", "c"}) {
    ASSERT_EQ(mkdir(d, 0700), 0) << d;
  }
  ASSERT_EQ(symlink("a/b", "l"), 0);
  ASSERT_EQ(symlink((top_ + "/c/f").c_str(), "a/lf"), 0);
  ASSERT_EQ(symlink("loop", "loop"), 0);
  ASSERT_EQ(symlink("none/x", "dangling"), 0);
  const std::string t = top_;
  // The folders above the temporary folder, from "/" down, and its own name.
  std::vector<std::string> above = {"/"};
  for (size_t i = t.find('/', 1); i != std::string::npos; i = t.find('/', i + 1)) {
    above.push_back(t.substr(0, i));
  }
  const std::string base = t.substr(t.rfind('/') + 1);
  auto with = [&above](std::vector<std::string> v) {
    v.insert(v.begin(), above.begin(), above.end());
    return v;
  };
  struct Case {
    std::string path;
    std::vector<std::string> visited;
    std::string err;
  };
  const Case cases[] = {
      {"a/b/f", with({".", "a", "a/b"}), ""},
      {t + "/a/b/f", with({t, t + "/a", t + "/a/b"}), ""},
      {"./a//../a/b/f", with({".", "a", "a/b"}), ""},
      {"../" + base + "/c/f", with({".", "../" + base + "/c"}), ""},
      // Beyond a link, absolute names.
      // Each link before it is read, once.
      {"l/f", with({".", "link l", t + "/a", t + "/a/b"}), ""},
      {"a/lf", with({".", "a", "link a/lf", t + "/c"}), ""},
      {"a/x/y/f", with({".", "a"}), "missing x as a/x"},
      {"loop/f", with({".", "link loop"}),
       "open " + t + "/loop: too many levels of symbolic links"},
      {"dangling/f", with({".", "link dangling"}),
       "open " + t + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Walker w;
    auto [fd, err] = w.Walk(c.path, false);
    EXPECT_EQ(w.visited, c.visited);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST_F(WorkingFolderTest, WalkOpensTheFolderItChecked) {
  ASSERT_EQ(mkdir("a", 0700), 0);
  ASSERT_EQ(symlink("a", "l"), 0);
  struct stat want;
  ASSERT_EQ(stat("a", &want), 0);
  for (const char* path : {"a", "l", "./a/", "l/."}) {
    SCOPED_TRACE(path);
    Walker w;
    auto [fd, err] = w.Walk(path, true);
    ASSERT_TRUE(err.ok()) << err.text();
    struct stat got;
    ASSERT_EQ(fstat(fd.get(), &got), 0);
    EXPECT_EQ(std::make_pair(got.st_dev, got.st_ino), std::make_pair(want.st_dev, want.st_ino));
    // A real descriptor, that a folder sync can use.
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_PATH), O_RDONLY);
  }
}

// A key from process substitution is /dev/fd/N: a link of /proc whose
// target is no path. The walk stops there without an error.
TEST(FolderWalkTest, LinkToAPipeEndsTheWalk) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Walker w;
  auto [fd, err] = w.Walk("/dev/fd/" + std::to_string(p[0]), false);
  close(p[0]);
  close(p[1]);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(fd.ok());
}

}  // namespace
}  // namespace kelv
