#include "internal/keyfiles/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mu/error.h"
#include "internal/testutil/temp_dir.h"

namespace keyfiles {
namespace {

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
    return mu::SysErr(std::string(step) + " " + name, e);
  }
};

// WorkingFolderTest runs in a folder of its own, and goes back after.
class WorkingFolderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(in_.ok()); }

  testutil::TempDir tmp_{"keyfiles_walk"};
  const std::string top_ = tmp_.path();
  const testutil::InFolder in_{top_};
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

TEST(JoinPathTest, PutsOneSlashBetween) {
  EXPECT_EQ(JoinPath("", "secret.key"), "secret.key");
  EXPECT_EQ(JoinPath("keys", "secret.key"), "keys/secret.key");
  EXPECT_EQ(JoinPath("keys/", "secret.key"), "keys/secret.key");
  EXPECT_EQ(JoinPath("/", "secret.key"), "/secret.key");
}

}  // namespace
}  // namespace keyfiles
