// Fuzzes the receiving side of a connection: arbitrary bytes arrive in reads
// of varying sizes and are decoded PDU after PDU, as the connection reader
// does, until the stream ends or fails. Every value that is accepted must
// survive a round trip through the writer and a fresh reader unchanged, and
// the same bytes delivered in one read must give the same values and the
// same end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "internal/kelv/pdu.h"
#include "internal/kelv/stream.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace {

// ChunkSource hands out its bytes in reads whose sizes follow a sequence
// seeded by the input length, so one input always reads the same way while
// the fuzzer still reaches reads of one byte, of a few and of everything. An
// odd-length input ends in a read error instead of a clean end.
class ChunkSource : public mu::ByteSource {
 public:
  explicit ChunkSource(std::span<const uint8_t> data) : data_(data), seed_(data.size() | 1) {}

  mu::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) {
      abort();  // a read with no room could not tell the end from a short read
    }
    if (data_.empty()) {
      if (error_at_end_) {
        return {0, mu::Error::New("read: injected failure")};
      }
      return {0, {}};
    }
    size_t n = std::min(buf.size(), data_.size());
    switch (whole_ ? 3 : next() % 4) {
      case 0:
        n = 1;
        break;
      case 1:
        n = std::min<size_t>(n, 1 + next() % 16);
        break;
      case 2:
        n = std::min<size_t>(n, 1 + next() % 4096);
        break;
      default:
        break;  // all that fits
    }
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return {n, {}};
  }

  void set_error_at_end(bool e) { error_at_end_ = e; }
  // set_whole makes every read deliver all that fits.
  void set_whole(bool w) { whole_ = w; }

 private:
  uint32_t next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 16;
  }

  std::span<const uint8_t> data_;
  uint32_t seed_;
  bool error_at_end_ = false;
  bool whole_ = false;
};

// MemorySink keeps every byte written to it.
class MemorySink : public mu::ByteSink {
 public:
  mu::Error Write(std::span<const uint8_t> msg, bool) override {
    out.insert(out.end(), msg.begin(), msg.end());
    return {};
  }
  mu::Bytes out;
};

// checkRoundTrip writes value as one PDU's messages and reads it back.
void checkRoundTrip(std::span<const uint8_t> value) {
  MemorySink sink;
  kelv::StreamWriter w(sink);
  if (!w.writeValue(value).ok()) {
    abort();
  }
  ChunkSource src(sink.out);
  kelv::RecvBuffer in(src);
  kelv::StreamReader r(in);
  auto [back, err] = r.readValue();
  if (!err.ok() || !back || !std::ranges::equal(*back, value)) {
    abort();
  }
  kelv::StreamReader after(in);
  auto [end, end_err] = after.readValue();
  if (!end_err.ok() || end) {
    abort();
  }
}

// readAll decodes input PDU after PDU and returns the values, then the
// error text or "end".
std::vector<std::string> readAll(std::span<const uint8_t> input, bool whole) {
  ChunkSource src(input);
  src.set_error_at_end(input.size() % 2 == 1);
  src.set_whole(whole);
  kelv::RecvBuffer in(src);
  std::vector<std::string> out;
  for (;;) {
    kelv::StreamReader r(in);
    auto [value, err] = r.readValue();
    if (!err.ok()) {
      out.push_back("error: " + err.text());
      return out;
    }
    if (!value) {
      out.push_back("end");
      return out;
    }
    out.emplace_back(value->begin(), value->end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (readAll(input, false) != readAll(input, true)) {
    abort();  // the outcome depends on how the bytes were cut into reads
  }
  ChunkSource src(input);
  src.set_error_at_end(size % 2 == 1);
  kelv::RecvBuffer in(src);
  size_t total = 0;
  for (;;) {
    kelv::StreamReader r(in);
    auto [value, err] = r.readValue();
    if (!err.ok() || !value) {
      break;
    }
    total += value->size();
    if (total > size) {
      abort();  // more value bytes than arrived
    }
    checkRoundTrip(*value);
    kelv::PDU pdu;
    if (!pdu.GobDecode(*value).ok()) {
      break;
    }
    auto [encoded, enc_err] = pdu.GobEncode();
    if (!enc_err.ok() || !std::ranges::equal(encoded, *value)) {
      abort();
    }
  }
  return 0;
}
