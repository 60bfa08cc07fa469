#include "internal/kelv/recv_buffer.h"

#include <cstring>

namespace kelv {

RecvBuffer::RecvBuffer(mu::ByteSource& src) : src_(src) {}

mu::Error RecvBuffer::Fill() {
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
    return err;
  }
  if (n == 0) {
    eof_ = true;
  }
  end_ += n;
  return {};
}

}  // namespace kelv
