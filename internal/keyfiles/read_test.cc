#include "internal/keyfiles/read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "internal/mu/bytes.h"
#include "internal/mu/text.h"
#include "internal/testutil/temp_dir.h"

namespace keyfiles {
namespace {

class ReadKeyFileTest : public testing::Test {
 protected:
  testutil::TempDir tmp_{"keyfiles_read"};
  const std::string dir_ = tmp_.path();
};

// The reader takes at most one byte more than a key, and tells the real
// size of a longer regular file, its owner and its mode.
TEST_F(ReadKeyFileTest, ReadsTheFrontAndTellsTheSize) {
  struct Case {
    const char* name;
    size_t length;
    size_t read;  // how many bytes come back
  };
  const Case cases[] = {
      {"Empty", 0, 0},     {"Short", 31, 31},    {"Key", 32, 32},
      {"OneMore", 33, 33}, {"Long", 100000, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mu::Bytes content(c.length);
    for (size_t i = 0; i < content.size(); i++) {
      content[i] = static_cast<uint8_t>(i);
    }
    const std::string path = dir_ + "/" + c.name;
    testutil::PutFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    auto [file, err] = ReadKeyFile(path, 32);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(mu::Hex(file.bytes), mu::Hex(std::span(content).first(c.read)));
    EXPECT_EQ(file.size, static_cast<long long>(c.length));
    EXPECT_EQ(file.info.uid, geteuid());
    EXPECT_EQ(file.info.perm, 0640u);
  }
}

// A FIFO that nobody writes to is an empty file, not a wait.
TEST_F(ReadKeyFileTest, FIFOWithoutWriterReadsAsEmpty) {
  const std::string path = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto [file, err] = ReadKeyFile(path, 32);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(file.bytes.empty());
  EXPECT_EQ(file.size, 0);
}

TEST_F(ReadKeyFileTest, FailuresNameStepPathAndReason) {
  const std::string missing = dir_ + "/missing.key";
  EXPECT_EQ(ReadKeyFile(missing, 32).err.text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadKeyFile(dir_, 32).err.text(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace keyfiles
