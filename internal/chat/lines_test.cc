/*
 * Feeds LineReader from an in-memory source whose reads are cut into chosen chunk sizes, and
 * compares the lines, the end and the error with what is expected. Most cases go through readAll,
 * which drains a reader with Next; one drives TryNext and Fill by hand to pin down which call
 * reads. Each test builds its own source and reader, so no state passes between them.
 */
#include "internal/chat/lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/fakes.h"

namespace chat {
namespace {

using testutil::Source;

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // empty at a clean end
};

// Lines taken before an error stay in the outcome, so a test can check both what came through and
// what stopped the reader.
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
  // With its newline, max_line makes 65536 bytes, exactly kMaxLine, and passes. A carriage return
  // before that newline pushes the newline to byte 65537, outside the scanned limit, so
  // CarriageReturnCounts fails although the CR would have been dropped.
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
    // The expected result must not depend on where reads split the input, such as between a CR and
    // its newline.
    for (size_t chunk : {size_t{1} << 20, size_t{7}, size_t{1}}) {
      if (chunk == 1 && c.input.size() > 1000) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Source src(c.input);
      src.Chunk(chunk);
      Outcome out = readAll(src);
      EXPECT_EQ(out.lines, c.lines);
      EXPECT_EQ(out.error, c.error);
    }
  }
}

// TryNext answers from what was read and never reads; only Fill reads.
TEST(LineReaderTest, TryNextNeverReadsAndFillReadsOnce) {
  Source src("ab\ncd");
  src.Chunk(2);
  LineReader r(src);
  mu::WipedBytes line;
  auto tryNext = [&] { return r.TryNext(line).value; };
  EXPECT_EQ(tryNext(), mu::Progress::kMore);
  ASSERT_TRUE(r.Fill().ok());  // "ab"
  EXPECT_EQ(tryNext(), mu::Progress::kMore);
  EXPECT_EQ(src.delivered(), 2u);
  ASSERT_TRUE(r.Fill().ok());  // "\nc"
  EXPECT_EQ(tryNext(), mu::Progress::kDone);
  EXPECT_EQ(std::string(line.begin(), line.end()), "ab");
  EXPECT_EQ(src.delivered(), 4u);
  EXPECT_EQ(tryNext(), mu::Progress::kMore);
  ASSERT_TRUE(r.Fill().ok());  // "d"
  // "cd" has no newline, so it is held back until a read of zero bytes shows that it is the last
  // line.
  EXPECT_EQ(tryNext(), mu::Progress::kMore);
  ASSERT_TRUE(r.Fill().ok());  // the end
  EXPECT_EQ(tryNext(), mu::Progress::kDone);
  EXPECT_EQ(std::string(line.begin(), line.end()), "cd");
  EXPECT_EQ(tryNext(), mu::Progress::kEnd);
  EXPECT_EQ(tryNext(), mu::Progress::kEnd);
  EXPECT_EQ(src.delivered(), 5u);
}

TEST(LineReaderTest, ReadErrorPassesThroughAfterEarlierLines) {
  Source src("one\ntwo");
  // All 7 bytes arrive before the failure, leaving "two" buffered without a newline; take checks
  // the error before the leftover bytes, so "two" is not returned as a last line.
  src.Chunk(3).FailAfter(7, "read /dev/stdin: input/output error");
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
  Source src(input);
  // Four reads of 4093 bytes end at 16372 of the initial 16384, so the next Fill must move the
  // partial line to the front.
  src.Chunk(4093);
  Outcome out = readAll(src);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.lines, want);
}

}  // namespace
}  // namespace chat
