#include "internal/chat/lines.h"

#include <algorithm>
#include <cstring>

namespace chat {

namespace {

// The buffer starts at kInitialSize and doubles, up to kBufSize, only while
// a line does not fit, so short lines never cost more memory than that.
// kBufSize leaves room to read ahead past one longest line.
constexpr size_t kInitialSize = 16 * 1024;
constexpr size_t kBufSize = 2 * kMaxLine;

}  // namespace

// The buffer's bytes are left uninitialised: its pages cost memory only once
// input reaches them.
LineReader::LineReader(mu::ByteSource& src) : src_(src), buf_(kInitialSize) {}

bool LineReader::ready() {
  if (found_) {
    return true;
  }
  const uint8_t* base = buf_.data() + start_;
  const size_t avail = end_ - start_;
  const size_t limit = avail < kMaxLine ? avail : kMaxLine;
  if (scanned_ < limit) {
    const void* nl = memchr(base + scanned_, '\n', limit - scanned_);
    if (nl != nullptr) {
      line_end_ = static_cast<size_t>(static_cast<const uint8_t*>(nl) - base) + 1;
      found_ = true;
      return true;
    }
    scanned_ = limit;
  }
  return avail >= kMaxLine || eof_ || !err_.ok();
}

mu::Error LineReader::Fill() {
  // Make room when the tail is short: move the partial line to the front,
  // and when that is not enough, grow the buffer.
  auto short_tail = [this] { return buf_.size() - end_ < buf_.size() / 4; };
  if (short_tail() && start_ > 0) {
    const size_t avail = end_ - start_;
    memmove(buf_.data(), buf_.data() + start_, avail);
    start_ = 0;
    end_ = avail;
  }
  if (short_tail() && buf_.size() < kBufSize) {
    buf_.resize(std::min(2 * buf_.size(), kBufSize));
  }
  auto [n, err] = src_.Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!err.ok()) {
    err_ = err;
    return err;
  }
  if (n == mu::ByteSource::kNothingYet) {
    return {};
  }
  if (n == 0) {
    eof_ = true;
  }
  end_ += n;
  return {};
}

mu::Result<mu::Progress> LineReader::TryNext(mu::WipedBytes& line) {
  if (!ready()) {
    return {mu::Progress::kMore, {}};
  }
  auto [got, err] = take();
  if (!err.ok()) {
    return {{}, err};
  }
  if (!got) {
    return {mu::Progress::kEnd, {}};
  }
  line = std::move(*got);
  return {mu::Progress::kDone, {}};
}

mu::Result<std::optional<mu::WipedBytes>> LineReader::Next() {
  return mu::NextOf<mu::WipedBytes>(*this);
}

mu::Result<std::optional<mu::WipedBytes>> LineReader::take() {
  const uint8_t* base = buf_.data() + start_;
  const size_t avail = end_ - start_;
  if (found_) {
    size_t len = line_end_ - 1;
    if (len > 0 && base[len - 1] == '\r') {
      len--;
    }
    mu::WipedBytes line(base, base + len);
    consume(line_end_);
    return {std::move(line), {}};
  }
  if (avail >= kMaxLine) {
    return {std::nullopt, mu::Error::New(kErrTooLong)};
  }
  if (!err_.ok()) {
    return {std::nullopt, err_};
  }
  // The end of the input: what is left is the last line.
  if (avail == 0) {
    return {std::nullopt, {}};
  }
  size_t len = avail;
  if (base[len - 1] == '\r') {
    len--;
  }
  mu::WipedBytes line(base, base + len);
  consume(avail);
  return {std::move(line), {}};
}

size_t LineReader::Buffered() const {
  const uint8_t* p = buf_.data() + start_;
  const uint8_t* end = buf_.data() + end_;
  size_t n = 0;
  while (p < end) {
    const void* nl = memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) {
      return n + (eof_ ? 1 : 0);
    }
    n++;
    p = static_cast<const uint8_t*>(nl) + 1;
  }
  return n;
}

void LineReader::Discard() {
  mu::WipedBytes().swap(buf_);
  start_ = end_ = scanned_ = line_end_ = 0;
  found_ = false;
  eof_ = true;
}

void LineReader::consume(size_t n) {
  start_ += n;
  scanned_ = 0;
  found_ = false;
}

}  // namespace chat
