/*
 * Checks how key files are loaded, from whole sets down to single files. The KeysTest cases write
 * a fresh, matching key set into a temporary folder, change file or folder modes, and compare the
 * warnings and error text that LoadKeys gives. The LoaderTest cases write files of chosen lengths
 * and call one loader at a time, through a helper that folds success and failure into one string
 * so that a table can hold either. The expected texts are compared whole, so rewording a message
 * in the loaders means changing it here too.
 */
#include "internal/kelv/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/crypto.h"
#include "internal/mu/bytes.h"
#include "internal/mu/text.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/kelv_keys.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/texts.h"

namespace kelv {
namespace {

using mu::Bytes;
using testutil::ByteRange;
using testutil::Hex;
using testutil::Owner;

// KeysTest makes a folder with a valid key set, whose modes each test sets.
class KeysTest : public testing::Test {
 protected:
  void SetUp() override { makeKeys(top_); }

  // makeKeys writes a valid key set into dir, which it makes if needed.
  void makeKeys(const std::string& dir) {
    // The result is ignored because mkdir fails harmlessly on a folder that already exists, as
    // top_ does.
    mkdir(dir.c_str(), 0700);
    const Secret secret = GenerateSecret();
    // Both halves come from one GenerateDH call, so the set passes the check in LoadKeys that the
    // private key belongs to the public key.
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
    // Otherwise files.priv stays empty, which makes LoadKeys stop after the public key.
    if (priv) {
      files.priv = dir + "/" + kPrivFileName;
    }
    std::vector<std::string> warnings;
    // LoadKeys calls warn before it returns, so a local vector captured by reference is enough,
    // and it keeps the warnings in the order given.
    auto [keys, err] =
        LoadKeys(files, [&warnings](const std::string& w) { warnings.push_back(w); });
    EXPECT_TRUE(err.ok()) << err.text();
    return warnings;
  }

  testutil::TempDir tmp_{"kelv_keys"};
  // Declared after tmp_ because members are initialised in order of declaration, and this one
  // reads the path from tmp_.
  const std::string top_ = tmp_.path();
};

TEST(KeyFilesTest, DefaultNames) {
  const KeyFiles files;
  EXPECT_EQ(files.secret, "secret.key");
  EXPECT_EQ(files.pub, "bob-pub.key");
  EXPECT_EQ(files.priv, "");
  EXPECT_STREQ(kPrivFileName, "bob-priv.key");
}

TEST_F(KeysTest, WithoutPrivateKeyItsFileIsNotLookedAt) {
  // Mode 0666 lets everyone read and write the private key, so a check of this file would give a
  // warning. The empty list expected below shows that there was none.
  ASSERT_EQ(chmod((top_ + "/bob-priv.key").c_str(), 0666), 0);
  EXPECT_EQ(load(top_, false), std::vector<std::string>{});
}

// Key files that do not belong together are refused before anything is
// said about them: swapped, each has the mode of its true role, and a
// warning would give the fix for the wrong one. A private key that fails
// to load comes after the warnings about the files loaded before it.
TEST_F(KeysTest, KeysThatDoNotBelongTogetherAreRefusedFirst) {
  // The two modes give one warning each when the set loads: group may read the secret, and group
  // may write to the folder. Without them the empty lists expected for the refused cases would
  // prove nothing.
  ASSERT_EQ(chmod((top_ + "/secret.key").c_str(), 0640), 0);
  ASSERT_EQ(chmod(top_.c_str(), 0770), 0);
  const std::string secret = top_ + "/secret.key";
  const std::string pub = top_ + "/bob-pub.key";
  const std::string priv = top_ + "/bob-priv.key";
  const std::string me = Owner(geteuid());
  // The secret's own warning comes first, then the folder's. The folder appears once although both
  // loaded files lie in it.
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
  // In the first two cases each file holds 32 bytes, so each loads without error in the wrong
  // role, and only comparing the derived public key finds the mismatch. Even the warnings about
  // the secret are then withheld. With a missing private key LoadKeys warns about the first two
  // files before it returns the error, so the list equals that of the good set.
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
    // A successful load has an empty error text, so this one comparison serves the good case as
    // well.
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Loaders.

class LoaderTest : public testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& content) {
    std::string path = dir_ + "/" + name;
    testutil::PutFile(path, content);
    return path;
  }
  testutil::TempDir tmp_{"kelv_loader"};
  const std::string dir_ = tmp_.path();
};

// Selects the loader under test, so that one table can cover all three.
enum class Loader { kSecret, kPub, kPriv };

// load runs one loader and returns its error text, or the loaded bytes in hex
// prefixed with "ok ".
std::string load(Loader which, const std::string& path) {
  switch (which) {
    case Loader::kSecret: {
      auto [v, err] = LoadSecretKey(path);
      return err.ok() ? "ok " + Hex(v) : err.text();
    }
    case Loader::kPub: {
      auto [v, err] = LoadPubDH(path);
      return err.ok() ? "ok " + mu::Hex(v.raw()) : err.text();
    }
    case Loader::kPriv: {
      auto [v, err] = LoadPrivDH(path);
      return err.ok() ? "ok " + Hex(v.Bytes()) : err.text();
    }
  }
  // Not reached for the three enumerators, each of which returns inside the switch; it gives the
  // function a value on every path.
  return "";
}

// Lengths 31 and 33 sit on either side of the only valid one, 32. LoadSecretKey compares the
// file's size itself and names it, so the large file is reported as 100000 bytes even though no
// more than 33 are read. The other two loaders leave the length check to FromBytes, whose errors
// carry no size.
TEST_F(LoaderTest, Table) {
  const std::string zeros32(64, '0');
  const std::string seq32 = mu::Hex(ByteRange(0, 32));
  struct Case {
    const char* name;
    Loader loader;
    Bytes content;
    std::string want;
  };
  const Case cases[] = {
      {"Secret32Zeros", Loader::kSecret, Bytes(32, 0), "ok " + zeros32},
      {"Secret32", Loader::kSecret, ByteRange(0, 32), "ok " + seq32},
      {"Secret31", Loader::kSecret, ByteRange(0, 31), "expected a 32-byte secret; loaded 31-bytes"},
      {"Secret33", Loader::kSecret, ByteRange(0, 33), "expected a 32-byte secret; loaded 33-bytes"},
      {"SecretEmpty", Loader::kSecret, Bytes{}, "expected a 32-byte secret; loaded 0-bytes"},
      {"SecretLarge", Loader::kSecret, Bytes(100000, 7),
       "expected a 32-byte secret; loaded 100000-bytes"},
      {"Pub32Zeros", Loader::kPub, Bytes(32, 0), "ok " + zeros32},
      {"Pub32", Loader::kPub, ByteRange(0, 32), "ok " + seq32},
      {"Pub31", Loader::kPub, ByteRange(0, 31), "x25519: invalid public key"},
      {"Pub33", Loader::kPub, ByteRange(0, 33), "x25519: invalid public key"},
      {"PubEmpty", Loader::kPub, Bytes{}, "x25519: invalid public key"},
      {"Priv32", Loader::kPriv, ByteRange(0, 32), "ok " + seq32},
      {"Priv31", Loader::kPriv, ByteRange(0, 31), "x25519: invalid private key size"},
      {"Priv33", Loader::kPriv, ByteRange(0, 33), "x25519: invalid private key size"},
      {"PrivEmpty", Loader::kPriv, Bytes{}, "x25519: invalid private key size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    EXPECT_EQ(load(c.loader, path), c.want);
  }
}

TEST_F(LoaderTest, ReadFailuresNameStepPathAndReason) {
  const std::string missing = dir_ + "/missing.key";
  for (Loader which : {Loader::kSecret, Loader::kPub, Loader::kPriv}) {
    SCOPED_TRACE(static_cast<int>(which));
    EXPECT_EQ(load(which, missing), "open " + missing + ": no such file or directory");
    // Opening a folder for reading succeeds, and only the read that follows fails, so the error
    // names the read step where a missing file names the open step.
    EXPECT_EQ(load(which, dir_), "read " + dir_ + ": is a directory");
  }
}

}  // namespace
}  // namespace kelv
