// In-memory ends of a byte stream for tests: a source that plays back fixed
// bytes in reads of a chosen size and can fail part way, a sink that records
// every write and can refuse one, and a pipe that joins the two.
#ifndef INTERNAL_TESTUTIL_FAKES_H_
#define INTERNAL_TESTUTIL_FAKES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace testutil {

// Source plays back its bytes as a connection delivers them: at most chunk
// bytes a read (all that fits by default), then a clean end. After
// FailAfter(n, text), it delivers at most n bytes and then, instead of
// ending, fails every read with text. A read into an empty buffer fails the
// calling test.
class Source : public mu::ByteSource {
 public:
  explicit Source(mu::Bytes data) : data_(std::move(data)) {}
  explicit Source(std::string_view text) : data_(text.begin(), text.end()) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Chunk limits every read to n bytes. REQUIRES: n > 0
  Source& Chunk(size_t n);
  // FailAfter makes the reads after the first n bytes fail with text.
  Source& FailAfter(size_t n, std::string text);

  mu::Result<size_t> Read(std::span<uint8_t> buf) override;

  // delivered is the number of bytes handed out so far.
  size_t delivered() const { return pos_; }

 private:
  mu::Bytes data_;
  size_t chunk_ = std::numeric_limits<size_t>::max();
  std::optional<size_t> fail_after_;
  std::string fail_text_;
  size_t pos_ = 0;
};

// Sink records every write it takes: the messages, the more flag of each,
// and their concatenation. After FailPast(limit, text), it refuses with text
// the write that would take the total past limit bytes, and every later one.
class Sink : public mu::ByteSink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Sink& FailPast(size_t limit, std::string text);

  mu::Error Write(std::span<const uint8_t> msg, bool more) override;

  // attempts counts every write, taken or refused.
  int attempts() const { return attempts_; }
  const std::vector<mu::Bytes>& writes() const { return writes_; }
  const std::vector<bool>& more_flags() const { return more_flags_; }
  // joined returns the taken writes end to end.
  mu::Bytes joined() const;

 private:
  std::optional<size_t> limit_;
  std::string fail_text_;
  bool broken_ = false;
  int attempts_ = 0;
  size_t total_ = 0;
  std::vector<mu::Bytes> writes_;
  std::vector<bool> more_flags_;
};

// Pipe is a one-way connection in memory: what is written to it is read from
// it, in order. A read that finds nothing waiting is the end of the stream,
// so a test writes what it reads before it reads it.
class Pipe : public mu::ByteSink, public mu::ByteSource {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  mu::Error Write(std::span<const uint8_t> msg, bool more) override;
  mu::Result<size_t> Read(std::span<uint8_t> buf) override;

  // waiting is the number of bytes written and not yet read.
  size_t waiting() const { return bytes_.size(); }

 private:
  std::deque<uint8_t> bytes_;
};

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_FAKES_H_
