// The typed message stream that carries PDUs on a connection. Every PDU is
// sent as three type definitions and one value message by a StreamWriter made
// for it, and read back by a StreamReader; all readers of one connection draw
// from the connection's one RecvBuffer, so bytes read ahead are never lost.
// The stream carries the value bytes unchanged and knows nothing of what they
// mean.
#ifndef INTERNAL_KELV_STREAM_H_
#define INTERNAL_KELV_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/kelv/recv_buffer.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"
#include "internal/mu/progress.h"

namespace kelv {

// Cursor reads an encoded byte string front to back: a message payload, or
// a PDU's byte form. A Get either consumes what it returns or fails and
// leaves the cursor where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}

  bool empty() const { return in_.empty(); }
  size_t size() const { return in_.size(); }

  // GetUint reads an unsigned integer of the stream. It fails with
  // "unexpected EOF" when no byte is left, with the out-of-range error for a
  // length byte that announces more than eight bytes, and with cut_error
  // when the input ends inside the value bytes: what a cut means depends on
  // where it happens, so the caller names it.
  mu::Result<uint64_t> GetUint(const char* cut_error);
  // GetInt reads a signed integer, with the failures of GetUint.
  mu::Result<int64_t> GetInt(const char* cut_error);
  // GetBytes returns the next n bytes. When fewer remain it consumes
  // nothing and fails with "unexpected EOF"; a caller for which the
  // shortfall has a name of its own returns that instead.
  mu::Result<std::span<const uint8_t>> GetBytes(uint64_t n);
  // Rest returns all bytes that remain and consumes them.
  std::span<const uint8_t> Rest() { return std::exchange(in_, {}); }

 private:
  // take is the only bounds check: it compares lengths, never end pointers.
  static bool take(std::span<const uint8_t>& in, uint64_t n, std::span<const uint8_t>& out) {
    if (in.size() < n) {
      return false;
    }
    out = in.first(static_cast<size_t>(n));
    in = in.subspan(static_cast<size_t>(n));
    return true;
  }
  std::span<const uint8_t> in_;
};

// StreamWriter writes the messages of one PDU.
class StreamWriter {
 public:
  explicit StreamWriter(mu::ByteSink& out) : out_(out) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // writeValue writes the three type definitions and the value message for
  // the value bytes, each message in one write. It stops at the first failed
  // write and returns that error unchanged.
  mu::Error writeValue(std::span<const uint8_t> value) { return writeValue(value, {}); }
  // This form takes the value bytes in two parts, head then tail, which
  // meet only in the message that is written.
  mu::Error writeValue(std::span<const uint8_t> head, std::span<const uint8_t> tail);

 private:
  mu::ByteSink& out_;
};

// DefTable is the definition table of one PDU: for each type id defined on
// the stream, the definition fields that were present. It holds at most
// kMaxDefinitions entries, so a linear search is all it needs.
class DefTable {
 public:
  static constexpr size_t kMaxDefinitions = 64;

  bool full() const { return n_ == kMaxDefinitions; }
  const uint32_t* find(int64_t id) const {
    for (size_t i = 0; i < n_; ++i) {
      if (entries_[i].id == id) {
        return &entries_[i].fields;
      }
    }
    return nullptr;
  }
  struct Entry {
    int64_t id;
    uint32_t fields;
  };

  // REQUIRES: !full() && find(id) == nullptr
  void add(int64_t id, uint32_t fields) { entries_[n_++] = {id, fields}; }
  void clear() { n_ = 0; }
  size_t size() const { return n_; }
  // REQUIRES: size() > 0
  const Entry& last() const { return entries_[n_ - 1]; }

 private:
  // Left uninitialised: only the first n_ entries are ever read.
  Entry entries_[kMaxDefinitions];
  size_t n_ = 0;
};

// StreamReader reads PDUs, one after the other, from a receive buffer; each
// PDU starts with an empty definition table. After an error it must not be
// used again.
class StreamReader {
 public:
  explicit StreamReader(RecvBuffer& in) : in_(in) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // readValue returns the value bytes of one PDU; nullopt and no error when
  // the connection ended cleanly where a PDU could begin; or an error. It is
  // tryReadValue, filling the receive buffer as needed. The value lies in
  // the receive buffer or in the reader and stays valid until the reader is
  // destroyed or reads again.
  mu::Result<std::optional<std::span<const uint8_t>>> readValue();

  // tryReadValue is readValue without waiting: it reads only the buffered
  // bytes and never fills the buffer. kMore says that it consumed what it
  // could and needs more bytes; the reader keeps its place in the PDU for
  // the next call. kDone sets value; kEnd is the clean end.
  mu::Result<mu::Progress> tryReadValue(std::span<const uint8_t>& value);

 private:
  // more is kMore, or the cut error once the connection has ended.
  mu::Result<mu::Progress> more() const;
  // parse handles one message payload as parseMessage does, through the
  // definitions remembered from earlier PDUs.
  mu::Result<std::optional<std::span<const uint8_t>>> parse(std::span<const uint8_t> payload);

  // A peer sends the same definitions before every PDU. The first ones of a
  // PDU are remembered, each with what it filed; while a PDU's definitions
  // repeat the remembered ones byte for byte, each is filed without being
  // parsed again: the same bytes on the same table file the same entry.
  static constexpr size_t kRememberedDefinitions = 4;
  static constexpr size_t kRememberedBytes = 128;  // the longest one remembered
  struct Remembered {
    mu::Bytes payload;
    DefTable::Entry entry;
  };
  std::vector<Remembered> remembered_;

  RecvBuffer& in_;
  DefTable table_;
  uint64_t wire_ = 0;  // bytes of this PDU read so far, counts included
  // A payload too large for the receive buffer, gathered in a buffer of
  // its own: large_want_ bytes in all (0 while none is being gathered), of
  // which large_ holds those so far.
  mu::Bytes large_;
  size_t large_want_ = 0;
};

}  // namespace kelv

#endif  // INTERNAL_KELV_STREAM_H_
