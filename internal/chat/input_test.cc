#include "internal/chat/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace chat {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) {
        close(f);
      }
    }
  }
  int fd[2] = {-1, -1};
};

// An empty pipe whose writer is still there has nothing yet: Read says so
// at once instead of waiting, and leaves the pipe's flags alone.
TEST(InputTest, PipeReadsWhatIsThereAndNeverWaits) {
  Pipe p;
  const int flags = fcntl(p.fd[0], F_GETFL);
  Input in(p.fd[0], "/dev/stdin");
  uint8_t buf[16];

  auto [n, err] = in.Read(buf);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(n, mu::ByteSource::kNothingYet);

  ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
  auto [got, gerr] = in.Read(buf);
  ASSERT_TRUE(gerr.ok());
  EXPECT_EQ(std::string(buf, buf + got), "abc");

  close(p.fd[1]);
  p.fd[1] = -1;
  auto [end, eerr] = in.Read(buf);
  ASSERT_TRUE(eerr.ok());
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(fcntl(p.fd[0], F_GETFL), flags);
}

TEST(InputTest, RegularFileIsReadToItsEnd) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_GE(fputs("line\n", f), 0);
  fflush(f);
  rewind(f);
  Input in(fileno(f), "/dev/stdin");
  uint8_t buf[16];
  auto [n, err] = in.Read(buf);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(std::string(buf, buf + n), "line\n");
  auto [end, eerr] = in.Read(buf);
  ASSERT_TRUE(eerr.ok());
  EXPECT_EQ(end, 0u);
  fclose(f);
}

TEST(InputTest, ReadErrorNamesTheInput) {
  Input in(-1, "/dev/stdin");
  uint8_t buf[16];
  auto [n, err] = in.Read(buf);
  EXPECT_EQ(err.text(), "read /dev/stdin: bad file descriptor");
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace chat
