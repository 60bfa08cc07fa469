/*
 * Implements the in-memory stream ends that tests use in place of real connections. Source moves a
 * cursor through a fixed buffer, Sink stores each accepted message separately, and Pipe appends to
 * and erases from one queue. Limits are checked on each call, so set them before the traffic they
 * should shape.
 */
#include "internal/testutil/fakes.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace testutil {

Source& Source::Chunk(size_t n) {
  EXPECT_GT(n, 0u) << "a source must deliver at least one byte a read";
  // The expectation above does not stop the test, and a chunk of 0 would make reads look like the
  // end.
  chunk_ = std::max<size_t>(n, 1);
  return *this;
}

Source& Source::FailAfter(size_t n, std::string text) {
  fail_after_ = n;
  fail_text_ = std::move(text);
  return *this;
}

mu::Result<size_t> Source::Read(std::span<uint8_t> buf) {
  if (buf.empty()) {
    // An empty read could not tell the end of the stream from a short read.
    ADD_FAILURE() << "read into an empty buffer";
    return {0, {}};
  }
  size_t end = data_.size();
  if (fail_after_) {
    // A failure point past the data fires once the data runs out: 7 bytes with a limit of 100 give
    // end 7.
    end = std::min(end, *fail_after_);
    if (pos_ == end) {
      return {0, mu::Error::New(fail_text_)};
    }
  }
  const size_t n = std::min({buf.size(), chunk_, end - pos_});
  if (n > 0) {
    std::memcpy(buf.data(), data_.data() + pos_, n);
  }
  pos_ += n;
  return {n, {}};
}

Sink& Sink::FailPast(size_t limit, std::string text) {
  limit_ = limit;
  fail_text_ = std::move(text);
  return *this;
}

mu::Error Sink::Write(std::span<const uint8_t> msg, bool more) {
  ++attempts_;
  // The limit is inclusive, and a refused message is not recorded even in part.
  if (broken_ || (limit_ && total_ + msg.size() > *limit_)) {
    broken_ = true;  // a refused write leaves the connection broken for good
    return mu::Error::New(fail_text_);
  }
  total_ += msg.size();
  writes_.emplace_back(msg.begin(), msg.end());
  more_flags_.push_back(more);
  return {};
}

mu::Bytes Sink::joined() const {
  mu::Bytes out;
  for (const mu::Bytes& w : writes_) {
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

mu::Error Pipe::Write(std::span<const uint8_t> msg, bool) {
  bytes_.insert(bytes_.end(), msg.begin(), msg.end());
  return {};
}

mu::Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  if (buf.empty()) {
    ADD_FAILURE() << "read into an empty buffer";
    return {0, {}};
  }
  const size_t n = std::min(buf.size(), bytes_.size());
  std::copy_n(bytes_.begin(), n, buf.begin());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n));
  return {n, {}};
}

}  // namespace testutil
