#include "cmd/bob-keygen/key_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"
#include "internal/testutil/texts.h"

namespace keygen {
namespace {

using testutil::Owner;

// HookedFileOps makes every call through two hooks: fails, which may make
// the call fail (it sets errno) without doing anything, and after, which
// runs once a call has been made. The operations are named "open",
// "maketemp", "fchmod", "write", "fsync", "close", "rename" and "unlink".
class HookedFileOps : public FileOps {
 public:
  int Open(int dir, const std::string& name, int flags, mode_t mode) override {
    return fails("open") ? -1 : done(FileOps::Open(dir, name, flags, mode));
  }
  int MakeTemp(int dir, std::string& name, mode_t mode) override {
    return fails("maketemp") ? -1 : done(FileOps::MakeTemp(dir, name, mode));
  }
  int Fchmod(int fd, mode_t mode) override {
    return fails("fchmod") ? -1 : done(FileOps::Fchmod(fd, mode));
  }
  bool Write(int fd, std::span<const uint8_t> data) override {
    return fails("write") ? false : done(FileOps::Write(fd, data));
  }
  int Fsync(int fd) override { return fails("fsync") ? -1 : done(FileOps::Fsync(fd)); }
  int Close(int fd) override {
    if (fails("close")) {
      FileOps::Close(fd);  // a failed close still releases the descriptor
      return -1;
    }
    return done(FileOps::Close(fd));
  }
  int Rename(int dir, const std::string& from, const std::string& to) override {
    return fails("rename") ? -1 : done(FileOps::Rename(dir, from, to));
  }
  int Unlink(int dir, const std::string& name) override {
    return fails("unlink") ? -1 : done(FileOps::Unlink(dir, name));
  }

 protected:
  virtual bool fails(const std::string&) { return false; }
  virtual void after() {}

 private:
  template <typename T>
  T done(T result) {
    after();
    return result;
  }
};

// FaultyFileOps makes chosen calls fail, as leveldb's ErrorEnv does: the nth
// call (counted from 1) of an operation fails with EIO and does nothing.
// Every call is counted, so a dry run tells how many calls there are.
class FaultyFileOps : public HookedFileOps {
 public:
  void FailNth(const std::string& op, int n) { faults_.insert({op, n}); }
  int Calls(const std::string& op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

 protected:
  bool fails(const std::string& op) override {
    const int n = ++calls_[op];
    if (faults_.count({op, n}) != 0) {
      errno = EIO;
      return true;
    }
    return false;
  }

 private:
  std::map<std::string, int> calls_;
  std::set<std::pair<std::string, int>> faults_;
};

// Entry is what a test sees of a folder entry: its content and mode.
struct Entry {
  std::string content;
  unsigned mode;
  bool operator==(const Entry& o) const { return content == o.content && mode == o.mode; }
};
using Listing = std::map<std::string, Entry>;

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", e.mode);
  return os << "{\"" << e.content << "\", " << mode << "}";
}

const Listing kNewSet = {
    {"secret.key", {"new secret", 0600}},
    {"bob-pub.key", {"new public", 0644}},
    {"bob-priv.key", {"new private", 0600}},
};

// The old files, with modes that differ from the new ones, so that a file
// put back with the wrong mode shows.
const Listing kOldSet = {
    {"secret.key", {"old secret", 0640}},
    {"bob-pub.key", {"old public", 0664}},
    {"bob-priv.key", {"old private", 0400}},
};

class KeyWriterTest : public testing::Test {
 protected:
  void clear() {
    for (const auto& [name, e] : listing()) {
      unlink((dir_ + "/" + name).c_str());
    }
  }

  // seed empties the folder and writes files into it.
  void seed(const Listing& files) {
    clear();
    for (const auto& [name, e] : files) {
      const std::string path = dir_ + "/" + name;
      const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(write(fd, e.content.data(), e.content.size()),
                static_cast<ssize_t>(e.content.size()));
      ASSERT_EQ(fchmod(fd, e.mode), 0);
      close(fd);
    }
  }

  Listing listing() const {
    Listing out;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) {
      ADD_FAILURE() << "opendir " << dir_;
      return out;
    }
    while (struct dirent* de = readdir(d)) {
      const std::string name = de->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      const std::string path = dir_ + "/" + name;
      struct stat st;
      EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
      std::string content;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
          content.append(buf, n);
        }
        std::fclose(f);
      }
      out[name] = Entry{content, static_cast<unsigned>(st.st_mode & 07777)};
    }
    closedir(d);
    return out;
  }

  // run writes kNewSet through ops; warnings are collected in warnings_.
  mu::Error run(bool replace, FileOps& ops) {
    warnings_.clear();
    KeyWriter w(dir_, replace, ops);
    for (const char* name : {"secret.key", "bob-pub.key", "bob-priv.key"}) {
      const std::string& c = kNewSet.at(name).content;
      w.Add(std::string("the ") + name, name, kNewSet.at(name).mode,
            std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    }
    return w.Write([this](const std::string& w) { warnings_.push_back(w); });
  }

  // only returns the entries of l whose names are in names.
  static Listing only(const Listing& l, std::initializer_list<const char*> names) {
    Listing out;
    for (const char* n : names) {
      out[n] = l.at(n);
    }
    return out;
  }

  testutil::TempDir tmp_{"key_writer"};
  const std::string dir_ = tmp_.path();
  std::vector<std::string> warnings_;
};

TEST_F(KeyWriterTest, WritesEveryFileWithItsMode) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "new");
    seed({});
    const mode_t old_mask = umask(077);
    mu::Error err = run(replace, SystemFileOps());
    umask(old_mask);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(listing(), kNewSet);
    EXPECT_TRUE(warnings_.empty());
  }
}

TEST_F(KeyWriterTest, ReplacesOldFilesTogether) {
  seed(kOldSet);
  mu::Error err = run(true, SystemFileOps());
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(listing(), kNewSet);
}

// A failure of any one call leaves the folder with exactly the old set, or,
// when the call's failure does not matter, exactly the new one; and nothing
// else, not even a temporary file.
TEST_F(KeyWriterTest, AnyFailedCallLeavesTheOldSetOrTheNewOne) {
  struct Scenario {
    const char* name;
    bool replace;
    Listing old_set;
  };
  const Scenario scenarios[] = {
      {"NewIntoEmptyFolder", false, {}},
      {"ReplaceAll", true, kOldSet},
      {"ReplaceSome", true, only(kOldSet, {"bob-pub.key"})},
      {"ReplaceIntoEmptyFolder", true, {}},
  };
  for (const Scenario& s : scenarios) {
    for (const char* op : {"open", "maketemp", "fchmod", "write", "fsync", "close", "rename"}) {
      seed(s.old_set);
      FaultyFileOps dry;
      ASSERT_TRUE(run(s.replace, dry).ok());
      const int calls = dry.Calls(op);
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(s.name) + ": " + op + " call " + std::to_string(n) + " of " +
                     std::to_string(calls));
        seed(s.old_set);
        FaultyFileOps ops;
        ops.FailNth(op, n);
        mu::Error err = run(s.replace, ops);
        const Listing got = listing();
        if (err.ok()) {
          EXPECT_EQ(got, kNewSet);
          continue;
        }
        EXPECT_EQ(got, s.old_set) << err.text();
        EXPECT_NE(err.text().find("input/output error"), std::string::npos) << err.text();
        // Once old files may have been replaced, the error says that none
        // was. With replace, the three files are written first: up to three
        // temporary files, syncs and closes; every later call comes after.
        const std::string o = op;
        const bool after_writing =
            o == "rename" || o == "open" || ((o == "maketemp" || o == "fsync") && n > 3);
        EXPECT_EQ(err.text().ends_with("; no key file was changed"), s.replace && after_writing)
            << err.text();
      }
    }
  }
}

TEST_F(KeyWriterTest, ErrorNamesTheFileTheStepAndTheOutcome) {
  struct Case {
    const char* name;
    bool replace;
    const char* op;
    int n;
    std::string want;
  };
  const std::string d = dir_;
  const Case cases[] = {
      {"CreateSecond", false, "open", 2,
       "error writing the bob-pub.key to " + d + "/bob-pub.key: open " + d +
           "/bob-pub.key: input/output error"},
      {"SyncThird", false, "fsync", 3,
       "error writing the bob-priv.key to " + d + "/bob-priv.key: sync " + d +
           "/bob-priv.key: input/output error"},
      {"SyncFolder", false, "fsync", 4,
       "error writing the key files to " + d + ": sync " + d + ": input/output error"},
      {"TemporaryFile", true, "maketemp", 1,
       "error writing the secret.key to " + d + "/secret.key: create temporary file for " + d +
           "/secret.key: input/output error"},
      // The renames of each file: the old one aside, then the new one in.
      {"MoveOldPublicKeyAside", true, "rename", 3,
       "error writing the bob-pub.key to " + d + "/bob-pub.key: replace " + d +
           "/bob-pub.key: input/output error; no key file was changed"},
      {"PlacePrivateKey", true, "rename", 6,
       "error writing the bob-priv.key to " + d + "/bob-priv.key: replace " + d +
           "/bob-priv.key: input/output error; no key file was changed"},
      {"SyncFolderAfterSwap", true, "fsync", 4,
       "error writing the key files to " + d + ": sync " + d +
           ": input/output error; no key file was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(kOldSet);
    if (!c.replace) {
      seed({});
    }
    FaultyFileOps ops;
    ops.FailNth(c.op, c.n);
    EXPECT_EQ(run(c.replace, ops).text(), c.want);
  }
}

TEST_F(KeyWriterTest, OldFileThatCannotBePutBackIsNamed) {
  // The private key cannot be placed (rename 6); of the three old files put
  // back in reverse order, the public key's (rename 8) fails.
  seed(kOldSet);
  FaultyFileOps ops;
  ops.FailNth("rename", 6);
  ops.FailNth("rename", 8);
  mu::Error err = run(true, ops);
  const Listing got = listing();
  std::string kept;
  for (const auto& [name, e] : got) {
    if (name.starts_with(".bob-pub.key.old.")) {
      kept = name;
    }
  }
  ASSERT_FALSE(kept.empty()) << err.text();
  EXPECT_EQ(err.text(), "error writing the bob-priv.key to " + dir_ + "/bob-priv.key: replace " +
                            dir_ + "/bob-priv.key: input/output error; the old " + dir_ +
                            "/bob-pub.key could not be put back (input/output error) and is "
                            "kept in " +
                            dir_ + "/" + kept);
  EXPECT_EQ(got.at(kept), kOldSet.at("bob-pub.key"));
  EXPECT_EQ(got.at("secret.key"), kOldSet.at("secret.key"));
  EXPECT_EQ(got.at("bob-priv.key"), kOldSet.at("bob-priv.key"));
}

TEST_F(KeyWriterTest, FileLeftBehindIsWarnedAbout) {
  struct Case {
    const char* name;
    Listing old_set;
    const char* prefix;   // of the file left behind
    std::string warning;  // up to its name
  };
  const Case cases[] = {
      {"OldFile", kOldSet, ".secret.key.old.",
       "warning: could not remove the old " + dir_ + "/secret.key from " + dir_ + "/"},
      {"EmptyPlaceholder",
       {},
       ".secret.key.old.",
       "warning: could not remove the empty temporary file " + dir_ + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.old_set);
    FaultyFileOps ops;
    ops.FailNth("unlink", 1);
    mu::Error err = run(true, ops);
    ASSERT_TRUE(err.ok()) << err.text();
    Listing got = listing();
    std::string left;
    for (const auto& [name, e] : got) {
      if (name.starts_with(c.prefix)) {
        left = name;
      }
    }
    ASSERT_FALSE(left.empty());
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], c.warning + left + ": input/output error");
    got.erase(left);
    EXPECT_EQ(got, kNewSet);
  }
}

TEST_F(KeyWriterTest, RefusesAFolderThatOthersMayWrite) {
  struct Case {
    unsigned mode;
    const char* writers;  // nullptr: accepted
  };
  const Case cases[] = {
      {0777, "group and others"}, {0770, "group"}, {0703, "others"},
      {01777, nullptr},           {0755, nullptr}, {0700, nullptr},
  };
  for (const Case& c : cases) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    SCOPED_TRACE(mode);
    seed({});
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    mu::Error err = run(false, SystemFileOps());
    const Listing got = listing();
    chmod(dir_.c_str(), 0700);
    if (c.writers == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(got, kNewSet);
      continue;
    }
    EXPECT_EQ(err.text(), "error writing the key files to " + dir_ + ": key folder " + dir_ +
                              " is owned by " + Owner(geteuid()) + " and has mode " + mode + ": " +
                              c.writers + " can replace the key files in it; fix: chmod go-w " +
                              dir_);
    EXPECT_EQ(got, Listing{});
  }
}

// A folder above the key folder that others may write to is refused as the
// folder itself is, before anything is made below it; a private folder in
// a sticky one, as in /tmp, is fine.
TEST_F(KeyWriterTest, RefusesAFolderAboveThatOthersMayWrite) {
  const std::string up = dir_ + "/up";
  const std::string keys = up + "/keys";
  ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
  for (unsigned mode : {0777u, 0757u, 01777u}) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    SCOPED_TRACE(text);
    ASSERT_EQ(chmod(up.c_str(), mode), 0);
    KeyWriter w(keys, false);
    const std::string c = "content";
    w.Add("the secret.key", "secret.key", 0600,
          std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    mu::Error err = w.Write([](const std::string&) {});
    struct stat st;
    const bool made = stat(keys.c_str(), &st) == 0;
    if (mode == 01777u) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_TRUE(made);
      continue;
    }
    EXPECT_EQ(err.text(), "error writing the key files to " + keys + ": key folder " + up +
                              " is owned by " + Owner(geteuid()) + " and has mode " + text + ": " +
                              (mode == 0777u ? "group and others" : "others") +
                              " can replace the key files in it; fix: chmod go-w " + up);
    EXPECT_FALSE(made);
  }
}

// Through a link to a folder, the files go where it leads, once the link's
// own folder and the target's have been checked.
TEST_F(KeyWriterTest, WritesThroughALinkedFolder) {
  const std::string real = dir_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  KeyWriter w(dir_ + "/link", false);
  const std::string c = "content";
  w.Add("the secret.key", "secret.key", 0600,
        std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
  mu::Error err = w.Write([](const std::string&) {});
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st;
  EXPECT_EQ(lstat((real + "/secret.key").c_str(), &st), 0);
}

// A link in a sticky folder that others may write leads the keys only
// where its owner chose: written through when it is the caller's, refused
// when a stranger could have planted it, and then the folder it leads to
// keeps its old set.
TEST_F(KeyWriterTest, RefusesALinkOfAStrangerInASharedFolder) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a link to another user";
  }
  constexpr uid_t kNobody = 65534;
  const std::string real = dir_ + "/real";
  const std::string team = dir_ + "/team";
  const std::string link = team + "/keys";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(team.c_str(), 0700), 0);
  ASSERT_EQ(chmod(team.c_str(), 03770), 0);
  ASSERT_EQ(symlink("../real", link.c_str()), 0);
  for (uid_t link_owner : {kNobody, geteuid()}) {
    SCOPED_TRACE(link_owner);
    ASSERT_EQ(lchown(link.c_str(), link_owner, link_owner), 0);
    const std::string old = "old secret";
    const std::string path = real + "/secret.key";
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    close(fd);
    KeyWriter w(link, true);
    const std::string c = "content";
    w.Add("the secret.key", "secret.key", 0600,
          std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    mu::Error err = w.Write([](const std::string&) {});
    std::string got;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[64];
      got.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    if (link_owner != kNobody) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(got, c);
      continue;
    }
    EXPECT_EQ(err.text(), "error writing the key files to " + link + ": link " + link +
                              " is owned by " + Owner(kNobody) + " and lies in " + team +
                              ", a sticky folder of " + Owner(geteuid()) +
                              " that group can write (mode 3770): that user can point it at "
                              "other files; fix: keep the key files in a folder of your own, "
                              "e.g. mkdir -m 700 ~/keys");
    EXPECT_EQ(got, old);
  }
}

// ModeWatch looks at the folder after every call, and keeps the widest
// mode that each key file had under any of its names: its own, a temporary
// one, or the one its old file was moved aside to.
class ModeWatch : public HookedFileOps {
 public:
  explicit ModeWatch(std::string dir) : dir_(std::move(dir)) {}

  std::map<std::string, std::string> widest;  // the mode as "0644"

 protected:
  void after() override {
    const int e = errno;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* de = d != nullptr ? readdir(d) : nullptr) {
      struct stat st;
      const std::string name = de->d_name;
      if (lstat((dir_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      for (const char* key : {"secret.key", "bob-pub.key", "bob-priv.key"}) {
        if (name == key || name.starts_with(std::string(".") + key + ".")) {
          modes_[key] |= st.st_mode & 07777;
          char text[8];
          std::snprintf(text, sizeof text, "%04o", modes_[key]);
          widest[key] = text;
        }
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    errno = e;
  }

 private:
  std::string dir_;
  std::map<std::string, unsigned> modes_;
};

TEST_F(KeyWriterTest, KeyFilesAreNeverWiderThanTheirMode) {
  // With no umask, the mode of every creation shows as it was asked for.
  const mode_t old_mask = umask(0);
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "new");
    // The old set has the modes of the new one: no old file is wider.
    seed(replace ? kNewSet : Listing{});
    ModeWatch watch(dir_);
    mu::Error err = run(replace, watch);
    ASSERT_TRUE(err.ok()) << err.text();
    const std::map<std::string, std::string> want = {
        {"secret.key", "0600"}, {"bob-pub.key", "0644"}, {"bob-priv.key", "0600"}};
    EXPECT_EQ(watch.widest, want);
  }
  umask(old_mask);
}

TEST(OpenKeyFolderTest, MakesEveryMissingPartPrivate) {
  const testutil::TempDir tmp("make_folder");
  const std::string top = tmp.path();
  // This umask would leave mkdir's folders unwritable.
  const mode_t old_mask = umask(0277);
  auto [fd, err] = OpenKeyFolder(top + "/a//b/");
  umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  for (const std::string& p : {top + "/a", top + "/a/b"}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(OpenKeyFolder(top + "/a/b").err.ok());

  const std::string file = top + "/file";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(OpenKeyFolder(file + "/c").err.text(),
            "error creating folder " + file + "/c: mkdir " + file + ": file exists");
  EXPECT_EQ(OpenKeyFolder(file).err.text(),
            "error creating folder " + file + ": mkdir " + file + ": file exists");
}

}  // namespace
}  // namespace keygen
