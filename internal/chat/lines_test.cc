#include "internal/chat/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat {
namespace {

// ChunkSource hands out its bytes at most chunk bytes per read, then ends,
// or fails with fail_text once the bytes are used up when that is set.
class ChunkSource : public mu::ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk, std::string fail_text = "")
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail_text)) {}
  mu::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) {
      if (!fail_.empty()) {
        return {0, mu::Error::New(fail_)};
      }
      return {0, {}};
    }
    size_t n = std::min({chunk_, buf.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t chunk_;
  std::string fail_;
  size_t pos_ = 0;
};

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // empty at a clean end
};

Outcome readAll(mu::ByteSource& src) {
  LineReader r(src);
  Outcome out;
  for (;;) {
    auto [line, err] = r.Next();
    if (!err.ok()) {
      out.error = err.text();
      return out;
    }
    if (!line) {
      return out;
    }
    out.lines.emplace_back(line->begin(), line->end());
  }
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  std::string error;
};

TEST(LineReaderTest, SplitsLines) {
  const std::string max_line(65535, 'a');
  const std::string too_long(65536, 'b');
  const LineCase cases[] = {
      {"Empty", "", {}, ""},
      {"OneLine", "hi\n", {"hi"}, ""},
      {"LastLineWithoutNewline", "a\nb", {"a", "b"}, ""},
      {"EmptyLines", "\n\n", {"", ""}, ""},
      {"OneCarriageReturnDropped", "a\r\nb\r\r\n", {"a", "b\r"}, ""},
      {"LoneCarriageReturnAtEnd", "a\r", {"a"}, ""},
      {"CarriageReturnInside", "a\rb\n", {"a\rb"}, ""},
      {"ZeroBytesPass", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, ""},
      {"LongestLine", max_line + "\nx\n", {max_line, "x"}, ""},
      {"LongestLineAtEnd", max_line, {max_line}, ""},
      {"LongestLineWithCR", max_line.substr(1) + "\r\n", {max_line.substr(1)}, ""},
      {"CarriageReturnCounts", max_line + "\r\n", {}, "token too long"},
      {"TooLong", "ok\n" + too_long + "\nlater\n", {"ok"}, "token too long"},
      {"TooLongAtEnd", too_long, {}, "token too long"},
  };
  for (const LineCase& c : cases) {
    for (size_t chunk : {size_t{1} << 20, size_t{7}, size_t{1}}) {
      if (chunk == 1 && c.input.size() > 1000) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkSource src(c.input, chunk);
      Outcome out = readAll(src);
      EXPECT_EQ(out.lines, c.lines);
      EXPECT_EQ(out.error, c.error);
    }
  }
}

TEST(LineReaderTest, ReadErrorPassesThroughAfterEarlierLines) {
  ChunkSource src("one\ntwo", 3, "read /dev/stdin: input/output error");
  Outcome out = readAll(src);
  EXPECT_EQ(out.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(out.error, "read /dev/stdin: input/output error");
}

TEST(LineReaderTest, ManyLinesAcrossBufferBoundaries) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; i++) {
    want.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
    input += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  ChunkSource src(input, 4093);
  Outcome out = readAll(src);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.lines, want);
}

TEST(FdSourceTest, ReadErrorNamesTheSource) {
  FdSource src(-1, "/dev/stdin");
  uint8_t buf[4];
  auto [n, err] = src.Read(buf);
  EXPECT_EQ(err.text(), "read /dev/stdin: bad file descriptor");
}

}  // namespace
}  // namespace chat
