/*
 * Checks the in-memory stream fakes themselves, since tests built on them rely on their exact read
 * sizes, ends and errors. Reading cases go through readEach, which turns a sequence of reads into
 * a list of strings that can be compared with the expected one. Sink is checked through its
 * recorded state instead, and misuse through failures that the test framework intercepts.
 */
#include "internal/testutil/fakes.h"

#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testutil {
namespace {

// readEach reads from src into a buffer of size bytes until the end or an
// error, and describes each read: its bytes, "END" or "ERR " and the text.
std::vector<std::string> readEach(mu::ByteSource& src, size_t size) {
  std::vector<std::string> out;
  std::vector<uint8_t> buf(size);
  // The bound stops a source that never ends; its list then lacks a closing "END" or "ERR", so the
  // comparison fails.
  for (int i = 0; i < 20; ++i) {
    auto [n, err] = src.Read(buf);
    if (!err.ok()) {
      EXPECT_EQ(n, 0u);
      out.push_back("ERR " + err.text());
      // A failed connection stays failed.
      EXPECT_EQ(src.Read(buf).err.text(), err.text());
      return out;
    }
    if (n == 0) {
      out.push_back("END");
      EXPECT_EQ(src.Read(buf).value, 0u) << "the end must last";
      return out;
    }
    out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
  return out;
}

// Each read takes the smallest of the buffer, the chunk and the bytes left before the failure
// point. In FailInsideChunk, chunk 3 and failure after 4 give reads of 3 and 1, then the error.
TEST(SourceTest, ReadsAreBoundedByChunkBufferAndFailure) {
  struct Case {
    const char* name;
    size_t chunk;     // 0: no limit
    long fail_after;  // -1: never fails
    size_t buffer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"AllAtOnce", 0, -1, 64, {"abcdefg", "END"}},
      {"BufferBounds", 0, -1, 4, {"abcd", "efg", "END"}},
      {"Chunks", 3, -1, 64, {"abc", "def", "g", "END"}},
      {"FailInsideChunk", 3, 4, 64, {"abc", "d", "ERR reset"}},
      {"FailAtOnce", 0, 0, 64, {"ERR reset"}},
      {"FailAtTheEnd", 0, 7, 64, {"abcdefg", "ERR reset"}},
      {"FailPastTheEndFailsAtTheEnd", 5, 100, 64, {"abcde", "fg", "ERR reset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src("abcdefg");
    if (c.chunk > 0) {
      src.Chunk(c.chunk);
    }
    if (c.fail_after >= 0) {
      src.FailAfter(static_cast<size_t>(c.fail_after), "reset");
    }
    EXPECT_EQ(readEach(src, c.buffer), c.want);
    // Failed reads do not advance the count, so it stops at the failure point or at the 7 bytes of
    // data, whichever is smaller.
    EXPECT_EQ(src.delivered(), c.fail_after >= 0 ? std::min<size_t>(7, c.fail_after) : 7u);
  }
}

TEST(SourceTest, ReadIntoNothingFailsTheTest) {
  Source src("abc");
  // The macro expects the failure and absorbs it, so this test passes only if the read reports
  // one.
  EXPECT_NONFATAL_FAILURE(src.Read({}), "read into an empty buffer");
  Pipe pipe;
  EXPECT_NONFATAL_FAILURE(pipe.Read({}), "read into an empty buffer");
}

TEST(SinkTest, RecordsWritesAndRefusesPastTheLimit) {
  Sink sink;
  sink.FailPast(5, "broken pipe");
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_TRUE(sink.Write(abc, true).ok());
  // 3 bytes taken plus 3 more make 6, past the limit of 5.
  EXPECT_EQ(sink.Write(abc, false).text(), "broken pipe");
  // Once refused, even a write that would fit is refused.
  EXPECT_EQ(sink.Write(std::span(abc).first(1), false).text(), "broken pipe");
  EXPECT_EQ(sink.attempts(), 3);
  EXPECT_EQ(sink.writes(), (std::vector<mu::Bytes>{{'a', 'b', 'c'}}));
  EXPECT_EQ(sink.more_flags(), std::vector<bool>{true});
  EXPECT_EQ(sink.joined(), (mu::Bytes{'a', 'b', 'c'}));

  Sink open;
  EXPECT_TRUE(open.Write(abc, true).ok());
  EXPECT_TRUE(open.Write(std::span(abc).last(1), false).ok());
  EXPECT_EQ(open.joined(), (mu::Bytes{'a', 'b', 'c', 'c'}));
  EXPECT_EQ(open.more_flags(), (std::vector<bool>{true, false}));
}

TEST(PipeTest, ReadsWhatWasWrittenInOrder) {
  Pipe pipe;
  const uint8_t ab[] = {'a', 'b'}, cd[] = {'c', 'd'};
  ASSERT_TRUE(pipe.Write(ab, true).ok());
  ASSERT_TRUE(pipe.Write(cd, false).ok());
  EXPECT_EQ(pipe.waiting(), 4u);
  // The first read crosses the boundary between the two writes, since a pipe keeps bytes and not
  // messages.
  EXPECT_EQ(readEach(pipe, 3), (std::vector<std::string>{"abc", "d", "END"}));
  EXPECT_EQ(pipe.waiting(), 0u);
  // More may follow an end: a pipe ends only while it is empty.
  ASSERT_TRUE(pipe.Write(ab, false).ok());
  EXPECT_EQ(readEach(pipe, 8), (std::vector<std::string>{"ab", "END"}));
}

}  // namespace
}  // namespace testutil
