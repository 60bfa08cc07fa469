// Fuzzes the receiving side of a connection: arbitrary bytes arrive in reads
// of varying sizes and are read PDU after PDU by the connection's reader, as
// the conversation loop does (TryNext, and Fill when it asks for more), until
// the stream ends or fails, or for its first kMaxPDUs PDUs. The reader must never read by itself;
// the same bytes delivered in whole reads, through Next, must give the same PDUs and the same end;
// and the PDUs must survive Send and a fresh reader unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/kelv/pdu.h"
#include "internal/kelv/stream.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"
#include "internal/testutil/chunk_source.h"

namespace {

// MemorySink keeps every byte written to it.
class MemorySink : public mu::ByteSink {
 public:
  mu::Error Write(std::span<const uint8_t> msg, bool) override {
    out.insert(out.end(), msg.begin(), msg.end());
    return {};
  }
  mu::Bytes out;
};

// kMaxPDUs is the most PDUs read from one input. Each PDU is read three
// times under the sanitizers, and a stream of a hundred PDUs, which the
// fuzzer keeps for its loop counts, would cost milliseconds while testing
// nothing that sixteen do not.
constexpr size_t kMaxPDUs = 16;

// Outcome is what a reader made of a stream: its PDUs, then the error text,
// or an empty one for the clean end.
struct Outcome {
  std::vector<kelv::PDU> pdus;
  std::string err;
};

bool samePDU(const kelv::PDU& a, const kelv::PDU& b) {
  return a.Header.PubDH.Equal(b.Header.PubDH) && a.Body == b.Body;
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.err == b.err &&
         std::equal(a.pdus.begin(), a.pdus.end(), b.pdus.begin(), b.pdus.end(), samePDU);
}

// checkRoundTrip sends the PDUs one after the other and reads them back
// with a fresh reader: the same PDUs, then the end.
void checkRoundTrip(const std::vector<kelv::PDU>& pdus) {
  MemorySink sink;
  for (const kelv::PDU& pdu : pdus) {
    if (!pdu.Send(sink).ok()) {
      abort();
    }
  }
  testutil::ChunkSource src(sink.out, 0);
  kelv::PDUReader r(src);
  for (const kelv::PDU& pdu : pdus) {
    auto [back, err] = r.Next();
    if (!err.ok() || !back || !samePDU(*back, pdu)) {
      abort();
    }
  }
  auto [end, end_err] = r.Next();
  if (!end_err.ok() || end) {
    abort();
  }
}

// readInPieces reads input with TryNext and Fill, in reads whose sizes the
// input's length seeds; an odd length ends in a read error.
Outcome readInPieces(std::span<const uint8_t> input) {
  testutil::ChunkSource src(input, static_cast<uint32_t>(input.size()) | 1);
  if (input.size() % 2 == 1) {
    src.FailAtEnd("read: injected failure");
  }
  kelv::PDUReader r(src);
  Outcome out;
  size_t total = 0;
  for (;;) {
    kelv::PDU pdu;
    const size_t left = src.left();
    auto [progress, err] = r.TryNext(pdu);
    if (src.left() != left) {
      abort();  // TryNext read by itself
    }
    if (!err.ok()) {
      if (progress != mu::Progress::kFailed) {
        abort();
      }
      out.err = err.text();
      return out;
    }
    switch (progress) {
      case mu::Progress::kDone:
        total += kelv::PublicKeySize + pdu.Body.size();
        if (total > input.size()) {
          abort();  // more PDU bytes than arrived
        }
        out.pdus.push_back(std::move(pdu));
        if (out.pdus.size() == kMaxPDUs) {
          return out;
        }
        break;
      case mu::Progress::kEnd:
        return out;
      case mu::Progress::kMore:
        if (mu::Error fill_err = r.Fill(); !fill_err.ok()) {
          out.err = fill_err.text();
          return out;
        }
        break;
      case mu::Progress::kFailed:
        abort();  // a failure without an error
    }
  }
}

// readWhole reads input with Next, every read taking all that fits.
Outcome readWhole(std::span<const uint8_t> input) {
  testutil::ChunkSource src(input, 0);
  if (input.size() % 2 == 1) {
    src.FailAtEnd("read: injected failure");
  }
  kelv::PDUReader r(src);
  Outcome out;
  for (;;) {
    auto [pdu, err] = r.Next();
    if (!err.ok()) {
      if (pdu) {
        abort();
      }
      out.err = err.text();
      return out;
    }
    if (!pdu) {
      return out;
    }
    out.pdus.push_back(std::move(*pdu));
    if (out.pdus.size() == kMaxPDUs) {
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const Outcome pieces = readInPieces(input);
  if (!(pieces == readWhole(input))) {
    abort();  // the outcome depends on how the bytes were cut into reads
  }
  if (!pieces.pdus.empty()) {
    checkRoundTrip(pieces.pdus);
  }
  return 0;
}
