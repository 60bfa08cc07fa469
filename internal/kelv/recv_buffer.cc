#include "internal/kelv/recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace kelv {

using mu::ByteSource;
using mu::Result;

RecvBuffer::RecvBuffer(ByteSource& src) : src_(src) {}

Result<size_t> RecvBuffer::fill() {
  if (buf_.empty()) {
    buf_.resize(kSize);
  }
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto [n, err] = src_.Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!err.ok()) {
    return {0, err};
  }
  end_ += n;
  return {n, {}};
}

Result<std::span<const uint8_t>> RecvBuffer::Peek(size_t n) {
  while (end_ - pos_ < n) {
    if (pos_ > 0 && buf_.size() - pos_ < n) {
      // Too little room behind pos_: move the unread bytes to the front.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    auto [got, err] = fill();
    if (!err.ok()) {
      return {{}, err};
    }
    if (got == 0) {
      break;
    }
  }
  return {std::span<const uint8_t>(buf_).subspan(pos_, std::min(n, end_ - pos_)), {}};
}

Result<std::optional<uint8_t>> RecvBuffer::ReadByte() {
  if (pos_ == end_) {
    auto [got, err] = fill();
    if (!err.ok()) {
      return {std::nullopt, err};
    }
    if (got == 0) {
      return {std::nullopt, {}};
    }
  }
  return {buf_[pos_++], {}};
}

Result<size_t> RecvBuffer::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ < end_) {
      const size_t n = std::min(out.size() - done, end_ - pos_);
      std::memcpy(out.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    if (out.size() - done >= kSize) {
      // Large reads bypass the buffer: nothing would be gained by copying.
      auto [got, err] = src_.Read(out.subspan(done));
      if (!err.ok()) {
        return {0, err};
      }
      if (got == 0) {
        break;
      }
      done += got;
      continue;
    }
    auto [got, err] = fill();
    if (!err.ok()) {
      return {0, err};
    }
    if (got == 0) {
      break;
    }
  }
  return {done, {}};
}

}  // namespace kelv
