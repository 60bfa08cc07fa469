// The two writers, each over a descriptor the test reads the other end of:
// a write the descriptor takes only in part, a descriptor that is full, and
// a write that fails.
#include "internal/chat/writers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "internal/tcp/tcp.h"

namespace chat {
namespace {

enum class Kind {
  kOutputToPipe,    // Output over a pipe, reopened privately
  kOutputToSocket,  // Output over a socket, written with MSG_DONTWAIT
  kConnWriter,      // ConnWriter over a connection
};

struct WriterCase {
  const char* name;
  Kind kind;
};

// The case shows as its name, not as the bytes of a pointer, so that each
// test's name is the same in every build.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// WriterTest gives each writer a descriptor that holds little (a pipe of
// one page, a socket with a small send buffer) and reads its other end.
// Both ends do not wait, so the test can fill and drain them.
class WriterTest : public testing::TestWithParam<WriterCase> {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    const Kind kind = GetParam().kind;
    int fds[2];
    if (kind == Kind::kOutputToPipe) {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
      ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
      write_fd_ = fds[1];
      read_fd_ = fds[0];
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
      const int small = 4096;
      ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
      write_fd_ = fds[0];
      read_fd_ = fds[1];
    }
    if (kind == Kind::kConnWriter) {
      conn_ = std::make_unique<tcp::Conn>(write_fd_);  // it closes write_fd_
      auto to_peer = std::make_unique<ConnWriter>(*conn_);
      to_peer_ = to_peer.get();
      writer_ = std::move(to_peer);
    } else {
      auto out = std::make_unique<Output>(write_fd_, "alice: ", nullptr);
      out_ = out.get();
      writer_ = std::move(out);
    }
  }

  void TearDown() override {
    writer_.reset();
    if (conn_ == nullptr) {
      close(write_fd_);
    }
    closeReader();
  }

  void closeReader() {
    if (read_fd_ >= 0) {
      close(read_fd_);
      read_fd_ = -1;
    }
  }

  // add gathers text as one unit and returns the bytes it is written as.
  std::string add(const std::string& text) {
    const std::span b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (to_peer_ != nullptr) {
      EXPECT_TRUE(to_peer_->Write(b, false).ok());
      to_peer_->EndPDU();
      return text;
    }
    out_->Add(b);
    return "alice: " + text + "\n";
  }

  // fill writes to the descriptor until it is full, and returns what it
  // wrote.
  std::string fill() {
    std::string filled;
    const std::string chunk(512, 'f');
    for (;;) {
      const ssize_t n = write(write_fd_, chunk.data(), chunk.size());
      if (n < 0) {
        EXPECT_EQ(errno, EAGAIN);
        return filled;
      }
      filled.append(chunk, 0, static_cast<size_t>(n));
    }
  }

  // drain reads what the descriptor holds now.
  std::string drain() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) {
        EXPECT_TRUE(n < 0 && errno == EAGAIN);
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // brokenPipe is the writer's text for a write whose reader is gone.
  std::string brokenPipe() const {
    if (conn_ != nullptr) {
      return "write tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() +
             ": write: broken pipe";
    }
    return "write /dev/fd/" + std::to_string(write_fd_) + ": broken pipe";
  }

  int write_fd_ = -1;
  int read_fd_ = -1;
  std::unique_ptr<tcp::Conn> conn_;
  std::unique_ptr<BatchWriter> writer_;
  ConnWriter* to_peer_ = nullptr;  // writer_, when it is a ConnWriter
  Output* out_ = nullptr;          // writer_, when it is an Output
};

TEST_P(WriterTest, PartialWriteKeepsTheRestUntilTheDescriptorTakesIt) {
  const std::string first = add("hi");
  const std::string second = add(std::string(100000, 'x'));
  ASSERT_TRUE(writer_->Flush().ok());
  EXPECT_TRUE(writer_->Pending());
  EXPECT_TRUE(writer_->Blocked());
  EXPECT_TRUE(writer_->Full());
  EXPECT_EQ(writer_->Unwritten(), 1u);  // the first unit went whole
  std::string got = drain();
  EXPECT_GT(got.size(), first.size());
  EXPECT_LT(got.size(), first.size() + second.size());
  for (int flushes = 0; writer_->Pending() && flushes < 1000; flushes++) {
    ASSERT_TRUE(writer_->Flush().ok());
    got += drain();
  }
  EXPECT_FALSE(writer_->Pending());
  EXPECT_FALSE(writer_->Blocked());
  EXPECT_EQ(writer_->Unwritten(), 0u);
  EXPECT_EQ(got, first + second);
}

TEST_P(WriterTest, FullDescriptorTakesNothingAndIsNoFailure) {
  const std::string filled = fill();
  const std::string unit = add("hi");
  ASSERT_TRUE(writer_->Flush().ok());
  EXPECT_TRUE(writer_->Pending());
  EXPECT_TRUE(writer_->Blocked());
  EXPECT_EQ(writer_->Unwritten(), 1u);
  EXPECT_EQ(drain(), filled);
  ASSERT_TRUE(writer_->Flush().ok());
  EXPECT_FALSE(writer_->Pending());
  EXPECT_FALSE(writer_->Blocked());
  EXPECT_EQ(writer_->Unwritten(), 0u);
  EXPECT_EQ(drain(), unit);
}

TEST_P(WriterTest, FailedWriteGivesTheWritersTextAndKeepsTheBatch) {
  closeReader();
  add("hi");
  EXPECT_EQ(writer_->Flush().text(), brokenPipe());
  EXPECT_TRUE(writer_->Pending());
  EXPECT_EQ(writer_->Unwritten(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterTest,
                         testing::Values(WriterCase{"OutputToPipe", Kind::kOutputToPipe},
                                         WriterCase{"OutputToSocket", Kind::kOutputToSocket},
                                         WriterCase{"ConnWriter", Kind::kConnWriter}),
                         [](const testing::TestParamInfo<WriterCase>& p) { return p.param.name; });

}  // namespace
}  // namespace chat
