#include "internal/keyfiles/check.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/keyfiles/read.h"
#include "internal/keyfiles/walk.h"
#include "internal/mu/text.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/texts.h"

namespace keyfiles {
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

// KeyName is a key file as bob loads it: what names it, its default name,
// and whether reading it is a risk too.
struct KeyName {
  const char* what;
  const char* name;
  bool secret;
};

// The key files in the order that bob loads them.
constexpr KeyName kKeyNames[] = {
    {"secret key", "secret.key", true},
    {"Bob's public key", "bob-pub.key", false},
    {"Bob's private key", "bob-priv.key", true},
};

// KeyFileCheckTest makes a folder with a key set, whose modes each test
// sets.
class KeyFileCheckTest : public testing::Test {
 protected:
  void SetUp() override { makeKeys(top_); }

  // makeKeys writes a key set into dir, which it makes if needed. The check
  // never looks at what the files hold.
  static void makeKeys(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    const uint8_t key[32] = {};
    for (const KeyName& k : kKeyNames) {
      testutil::PutFile(JoinPath(dir, k.name), key);
    }
  }

  // check reads the key set in dir, file by file in the order that bob
  // loads them, and returns what one KeyFileCheck warns about them.
  static std::vector<std::string> check(const std::string& dir) {
    std::vector<std::string> warnings;
    KeyFileCheck checker([&warnings](const std::string& w) { warnings.push_back(w); });
    for (const KeyName& k : kKeyNames) {
      const std::string path = JoinPath(dir, k.name);
      auto [file, err] = ReadKeyFile(path, 32);
      EXPECT_TRUE(err.ok()) << err.text();
      checker.File(k.what, path, file.info, k.secret);
    }
    return warnings;
  }

  testutil::TempDir tmp_{"keyfiles_check"};
  const std::string top_ = tmp_.path();
};

TEST_F(KeyFileCheckTest, WarnsAboutWhatGroupAndOthersCouldDo) {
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
    EXPECT_EQ(check(top_), want);
  }
}

TEST_F(KeyFileCheckTest, FixQuotesThePathForTheShell) {
  const std::string dir = top_ + "/it's mine";
  makeKeys(dir);
  ASSERT_EQ(chmod((dir + "/secret.key").c_str(), 0640), 0);
  const std::vector<std::string> got = check(dir);
  ASSERT_EQ(got.size(), 1u);
  const std::string quoted = "'" + top_ + "/it'\\''s mine/secret.key'";
  EXPECT_TRUE(got[0].ends_with("; fix: chmod 600 " + quoted)) << got[0];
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
TEST_F(KeyFileCheckTest, AdviceFollowsTheOwnersOfTheFileAndItsFolder) {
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
      got = check(keys);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A link in a sticky folder that others may write is followed without a
// word only when it is the caller's or the folder owner's: anyone else who
// may write there could have planted it, to lead to another key set.
TEST_F(KeyFileCheckTest, LinkOfAStrangerInASharedFolderIsWarnedAbout) {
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
    EXPECT_EQ(check(team + "/keys"), want);
  }
}

// The files and the folder of another user, as root sees them: they are
// that user's keys, so that user is the one to run the command.
TEST_F(KeyFileCheckTest, WarnsAboutWhatAnotherUserOwns) {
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
  EXPECT_EQ(check(inner), want);

  // Root's own files and folders are never a risk.
  for (const char* name : {"", "/secret.key", "/bob-pub.key", "/bob-priv.key"}) {
    ASSERT_EQ(chown((inner + name).c_str(), 0, 0), 0) << name;
  }
  EXPECT_EQ(check(inner), std::vector<std::string>{});
}

// Every folder that decides what a key path names is looked at: the
// folders above the key folder, up to "/", and those along each link.
TEST_F(KeyFileCheckTest, WarnsAboutEveryFolderOnTheWay) {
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
    EXPECT_EQ(check(base + "/" + c.keys), want);
  }
}

// Names without a folder: theirs is the working folder, ".".
TEST_F(KeyFileCheckTest, BareNamesInAFolderForAllWarnAboutIt) {
  const testutil::InFolder in(top_);
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(chmod(top_.c_str(), 0777), 0);
  const std::vector<std::string> warnings = check("");
  chmod(top_.c_str(), 0700);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "warning: key folder . is owned by " + Owner(geteuid()) +
                          " and has mode 0777: group and others can replace the key files in "
                          "it; fix: chmod go-w ."});
}

}  // namespace
}  // namespace keyfiles
