/*
 * Keeps unread bytes in one fixed window, dropping or sliding out consumed ones before a single
 * read appends more.
 */
#include "internal/kelv/recv_buffer.h"

#include <cstring>

namespace kelv {

RecvBuffer::RecvBuffer(mu::ByteSource& src) : src_(src) {}

mu::Error RecvBuffer::Fill() {
  if (!buf_) {
    // Left uninitialised: its pages cost memory only once bytes reach them.
    buf_.reset(new uint8_t[kSize]);
  }
  if (eof_ || end_ - pos_ == kSize) {
    return {};
  }
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == kSize) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // The span is never empty here, so a count of 0 can only mean the end of the source.
  auto [n, err] = src_.Read(std::span<uint8_t>(buf_.get() + end_, kSize - end_));
  if (!err.ok()) {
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

}  // namespace kelv
