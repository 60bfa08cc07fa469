#include "internal/kelv/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kelv {

using mu::Bytes;
using mu::ByteSource;
using mu::Error;
using mu::Result;

namespace {

constexpr char kErrUnexpectedEOF[] = "unexpected EOF";
constexpr char kErrInvalidLength[] = "invalid message length";
constexpr char kErrExtraData[] = "extra data in buffer";
constexpr char kErrUintRange[] = "stream: encoded unsigned integer out of range";
constexpr char kErrUintCut[] = "stream: encoded unsigned integer truncated";
constexpr char kErrFieldNumber[] = "stream: field number out of range";
constexpr char kErrStringLength[] = "stream: string length exceeds input";
constexpr char kErrListLength[] = "stream: list length exceeds input";
constexpr char kErrTypeIDRange[] = "stream: type id out of range";
constexpr char kErrTooLarge[] = "stream: message too large";
constexpr char kErrTooManyDefinitions[] = "stream: more than 64 type definitions in one PDU";
constexpr char kErrPDUTooLarge[] = "stream: PDU larger than 1048576 bytes";

// kMaxUintSize is the longest encoded unsigned integer: a length byte and
// eight value bytes.
constexpr size_t kMaxUintSize = 9;
// Every message payload is shorter than kMaxMessage bytes.
constexpr uint64_t kMaxMessage = uint64_t{1} << 33;
// kFirstUserID is the first type id defined on the stream; ids below it are
// predefined.
constexpr int64_t kFirstUserID = 64;
// A legitimate PDU is three definitions and a value of at most about 64 KiB.
// The limits below leave ample room for other writers while bounding what an
// unauthenticated peer can make the reader hold: every definition is kept
// until the value arrives, and every payload is held whole before it is
// checked.
// DefTable::kMaxDefinitions is the most type definitions one PDU may bring.
// kMaxPDU is the most bytes one PDU may take on the wire, counts included.
constexpr uint64_t kMaxPDU = 1024 * 1024;

// The definitions written before every value: the value's own type (64,
// self-encoded), the header record (66) and its key record (67).
// clang-format off
constexpr uint8_t kDefValue[] = {0x09, 0x7f, 0x05, 0x01, 0x02, 0xff, 0x82, 0x00, 0x00, 0x00};
constexpr uint8_t kDefHeader[] = {
    0x1f, 0xff, 0x83, 0x03, 0x01, 0x01, 0x06, 0x48, 0x65, 0x61, 0x64, 0x65, 0x72, 0x01, 0xff, 0x84,
    0x00, 0x01, 0x01, 0x01, 0x05, 0x50, 0x75, 0x62, 0x44, 0x48, 0x01, 0xff, 0x86, 0x00, 0x00, 0x00};
constexpr uint8_t kDefKey[] = {0x15, 0xff, 0x85, 0x03, 0x01, 0x01, 0x09, 0x50, 0x75, 0x62, 0x6c,
                               0x69, 0x63, 0x4b, 0x65, 0x79, 0x01, 0xff, 0x86, 0x00, 0x00, 0x00};
// clang-format on
// kValueHead opens the value message: type id 64 and the single-value marker.
constexpr uint8_t kValueHead[] = {0xff, 0x80, 0x00};

// encodeUint writes v in its shortest form to the front of out and returns
// the number of bytes written.
size_t encodeUint(uint64_t v, std::array<uint8_t, kMaxUintSize>& out) {
  if (v <= 0x7f) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  size_t n = 0;
  for (uint64_t rest = v; rest != 0; rest >>= 8) {
    ++n;
  }
  out[0] = static_cast<uint8_t>(-static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    out[n - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return n + 1;
}

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The records of a definition, as tables that one decoder walks. The names
// of 32-bit fields appear in their out-of-range errors.
enum class Kind : uint8_t { kInt32, kInt64, kText, kRecord, kRecordList };

struct Record;

struct Field {
  const char* name;
  Kind kind;
  const Record* record;  // the sub-record, or the element of a list
};

struct Record {
  std::span<const Field> fields;
};

constexpr Field kTypeCommonFields[] = {
    {"TypeCommon.name", Kind::kText, nullptr},
    {"TypeCommon.id", Kind::kInt32, nullptr},
};
constexpr Record kTypeCommon{kTypeCommonFields};

constexpr Field kFieldDefinitionFields[] = {
    {"FieldDefinition.name", Kind::kText, nullptr},
    {"FieldDefinition.id", Kind::kInt32, nullptr},
};
constexpr Record kFieldDefinition{kFieldDefinitionFields};

constexpr Field kArrayDefinitionFields[] = {
    {"ArrayDefinition.common", Kind::kRecord, &kTypeCommon},
    {"ArrayDefinition.elem", Kind::kInt32, nullptr},
    {"ArrayDefinition.len", Kind::kInt64, nullptr},
};
constexpr Record kArrayDefinition{kArrayDefinitionFields};

constexpr Field kSliceDefinitionFields[] = {
    {"SliceDefinition.common", Kind::kRecord, &kTypeCommon},
    {"SliceDefinition.elem", Kind::kInt32, nullptr},
};
constexpr Record kSliceDefinition{kSliceDefinitionFields};

constexpr Field kStructDefinitionFields[] = {
    {"StructDefinition.common", Kind::kRecord, &kTypeCommon},
    {"StructDefinition.fields", Kind::kRecordList, &kFieldDefinition},
};
constexpr Record kStructDefinition{kStructDefinitionFields};

constexpr Field kMapDefinitionFields[] = {
    {"MapDefinition.common", Kind::kRecord, &kTypeCommon},
    {"MapDefinition.key", Kind::kInt32, nullptr},
    {"MapDefinition.elem", Kind::kInt32, nullptr},
};
constexpr Record kMapDefinition{kMapDefinitionFields};

constexpr Field kSelfEncodedDefinitionFields[] = {
    {"SelfEncodedDefinition.common", Kind::kRecord, &kTypeCommon},
};
constexpr Record kSelfEncodedDefinition{kSelfEncodedDefinitionFields};

constexpr Field kTypeDefinitionFields[] = {
    {"TypeDefinition.array", Kind::kRecord, &kArrayDefinition},
    {"TypeDefinition.slice", Kind::kRecord, &kSliceDefinition},
    {"TypeDefinition.struct", Kind::kRecord, &kStructDefinition},
    {"TypeDefinition.map", Kind::kRecord, &kMapDefinition},
    {"TypeDefinition.selfEncoded", Kind::kRecord, &kSelfEncodedDefinition},
    {"TypeDefinition.marshalled", Kind::kRecord, &kSelfEncodedDefinition},
    {"TypeDefinition.textMarshalled", Kind::kRecord, &kSelfEncodedDefinition},
};
constexpr Record kTypeDefinition{kTypeDefinitionFields};

// The bits of the TypeDefinition fields that decide whether a value can be
// read.
constexpr uint32_t kSelfEncoded = 1u << 4;
constexpr uint32_t kOtherSelfEncoded = 1u << 5 | 1u << 6;

Result<uint32_t> decodeRecord(Cursor& c, const Record& r);

// decodeField reads the value of field f.
Error decodeField(Cursor& c, const Field& f) {
  switch (f.kind) {
    case Kind::kInt32: {
      auto [v, err] = c.GetInt(kErrUintCut);
      if (!err.ok()) {
        return err;
      }
      if (!fitsInt32(v)) {
        return Error::New(std::string("stream: ") + f.name + " out of 32-bit range");
      }
      return {};
    }
    case Kind::kInt64:
      return c.GetInt(kErrUintCut).err;
    case Kind::kText: {
      auto [n, err] = c.GetUint(kErrUintCut);
      if (!err.ok()) {
        return err;
      }
      if (!c.GetBytes(n).err.ok()) {
        return Error::New(kErrStringLength);
      }
      return {};
    }
    case Kind::kRecord:
      return decodeRecord(c, *f.record).err;
    case Kind::kRecordList: {
      auto [n, err] = c.GetUint(kErrUintCut);
      if (!err.ok()) {
        return err;
      }
      // Each element must begin before the payload ends: the end of the
      // payload may end an element, never stand for a whole one. Every
      // element takes at least one byte, so a count that lies is caught
      // after at most as many steps as the payload has bytes.
      for (uint64_t i = 0; i < n; ++i) {
        if (c.empty()) {
          return Error::New(kErrListLength);
        }
        Error elem_err = decodeRecord(c, *f.record).err;
        if (!elem_err.ok()) {
          return elem_err;
        }
      }
      return {};
    }
  }
  return {};
}

// decodeRecord reads one record of type r and returns a bit for each of its
// fields that was present. A delta of 0 ends the record, and so does the end
// of the payload (which ends every enclosing record with it).
Result<uint32_t> decodeRecord(Cursor& c, const Record& r) {
  uint32_t present = 0;
  int64_t prev = -1;
  while (!c.empty()) {
    auto [delta, err] = c.GetUint(kErrUintCut);
    if (!err.ok()) {
      return {0, err};
    }
    if (delta == 0) {
      break;
    }
    const int64_t last = static_cast<int64_t>(r.fields.size()) - 1;
    if (delta > static_cast<uint64_t>(last - prev)) {
      return {0, Error::New(kErrFieldNumber)};
    }
    prev += static_cast<int64_t>(delta);
    const Field& f = r.fields[static_cast<size_t>(prev)];
    if (Error field_err = decodeField(c, f); !field_err.ok()) {
      return {0, field_err};
    }
    present |= 1u << prev;
  }
  return {present, {}};
}

// parseMessage handles one message payload. A definition is filed in table
// and gives nullopt; the value message gives its value bytes, a part of
// payload. A definition beyond the table's room is refused.
Result<std::optional<std::span<const uint8_t>>> parseMessage(std::span<const uint8_t> payload,
                                                             DefTable& table) {
  Cursor c(payload);
  // A payload cut inside its type id ends like one cut before it.
  auto [id, err] = c.GetInt(kErrUnexpectedEOF);
  if (!err.ok()) {
    return {std::nullopt, err};
  }
  // Type ids are 32-bit; -2^31 would define 2^31, which is not one.
  if (!fitsInt32(id) || id == std::numeric_limits<int32_t>::min()) {
    return {std::nullopt, Error::New(kErrTypeIDRange)};
  }

  if (id < 0) {
    const int64_t t = -id;
    if (t < kFirstUserID || table.find(t) != nullptr) {
      return {std::nullopt, Error::New("stream: duplicate type id " + std::to_string(t))};
    }
    if (table.full()) {
      return {std::nullopt, Error::New(kErrTooManyDefinitions)};
    }
    auto [fields, def_err] = decodeRecord(c, kTypeDefinition);
    if (!def_err.ok()) {
      return {std::nullopt, def_err};
    }
    if (!c.empty()) {
      return {std::nullopt, Error::New(kErrExtraData)};
    }
    table.add(t, fields);
    return {std::nullopt, {}};
  }

  const uint32_t* fields = table.find(id);
  if (fields == nullptr || (*fields & kSelfEncoded) == 0 || (*fields & kOtherSelfEncoded) != 0) {
    return {std::nullopt,
            Error::New("stream: type mismatch: no self-encoded definition for type id " +
                       std::to_string(id))};
  }
  auto [marker, marker_err] = c.GetUint(kErrUintCut);
  if (!marker_err.ok()) {
    return {std::nullopt, marker_err};
  }
  if (marker != 0) {
    return {std::nullopt,
            Error::New("stream: corrupted data: single-value marker is " + std::to_string(marker))};
  }
  auto [len, len_err] = c.GetUint(kErrUintCut);
  if (!len_err.ok()) {
    return {std::nullopt, len_err};
  }
  // Bytes after the value inside the same payload are ignored.
  auto [value, value_err] = c.GetBytes(len);
  if (!value_err.ok()) {
    return {std::nullopt,
            Error::New("stream: value length " + std::to_string(len) + " exceeds input")};
  }
  return {value, {}};
}

}  // namespace

Result<uint64_t> Cursor::GetUint(const char* cut_error) {
  std::span<const uint8_t> rest = in_, b;
  if (!take(rest, 1, b)) {
    return {0, Error::New(kErrUnexpectedEOF)};  // nothing where an integer must begin
  }
  if (b[0] <= 0x7f) {
    in_ = rest;
    return {b[0], {}};
  }
  const size_t n = static_cast<uint8_t>(-b[0]);  // FF announces 1 byte ... F8 announces 8
  if (n > 8) {
    return {0, Error::New(kErrUintRange)};
  }
  if (!take(rest, n, b)) {
    return {0, Error::New(cut_error)};  // cut inside the integer
  }
  uint64_t v = 0;
  for (uint8_t byte : b) {
    v = v << 8 | byte;
  }
  in_ = rest;
  return {v, {}};
}

Result<std::span<const uint8_t>> Cursor::GetBytes(uint64_t n) {
  std::span<const uint8_t> out;
  if (!take(in_, n, out)) {
    return {{}, Error::New(kErrUnexpectedEOF)};
  }
  return {out, {}};
}

Result<int64_t> Cursor::GetInt(const char* cut_error) {
  auto [u, err] = GetUint(cut_error);
  if (!err.ok()) {
    return {0, err};
  }
  // The lowest bit is the sign; the others are the value or its complement.
  int64_t v = static_cast<int64_t>(u >> 1);
  if (u & 1) {
    v = ~v;
  }
  return {v, {}};
}

Error StreamWriter::writeValue(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  const size_t value_size = head.size() + tail.size();
  std::array<uint8_t, kMaxUintSize> len;
  const size_t len_size = encodeUint(value_size, len);
  const uint64_t payload_size = sizeof(kValueHead) + len_size + value_size;
  if (payload_size >= kMaxMessage) {
    return Error::New(kErrTooLarge);
  }

  for (std::span<const uint8_t> def :
       {std::span<const uint8_t>(kDefValue), std::span<const uint8_t>(kDefHeader),
        std::span<const uint8_t>(kDefKey)}) {
    if (Error err = out_.Write(def, true); !err.ok()) {
      return err;
    }
  }

  // The payload is assembled behind room for the longest count, and the
  // count is put in front once, so the message leaves in one write.
  Bytes msg;
  msg.reserve(kMaxUintSize + payload_size);
  msg.resize(kMaxUintSize);
  msg.insert(msg.end(), std::begin(kValueHead), std::end(kValueHead));
  msg.insert(msg.end(), len.begin(), len.begin() + len_size);
  msg.insert(msg.end(), head.begin(), head.end());
  msg.insert(msg.end(), tail.begin(), tail.end());
  std::array<uint8_t, kMaxUintSize> count;
  const size_t count_size = encodeUint(payload_size, count);
  const size_t start = kMaxUintSize - count_size;
  std::memcpy(msg.data() + start, count.data(), count_size);
  return out_.Write(std::span<const uint8_t>(msg).subspan(start), false);
}

Result<std::optional<std::span<const uint8_t>>> StreamReader::readValue() {
  std::span<const uint8_t> value;
  auto [progress, err] =
      mu::FillUntil([&] { return tryReadValue(value); }, [&] { return in_.Fill(); });
  if (!err.ok()) {
    return {std::nullopt, err};
  }
  if (progress == mu::Progress::kEnd) {
    return {std::nullopt, {}};
  }
  return {value, {}};
}

Result<mu::Progress> StreamReader::more() const {
  if (in_.AtEnd()) {
    return {{}, Error::New(kErrUnexpectedEOF)};
  }
  return {mu::Progress::kMore, {}};
}

Result<std::optional<std::span<const uint8_t>>> StreamReader::parse(
    std::span<const uint8_t> payload) {
  // The table holds one entry for each message of this PDU so far, all of
  // them definitions; the ones remembered match while their count does.
  const size_t i = table_.size();
  const bool same_so_far = i <= remembered_.size();
  if (same_so_far && i < remembered_.size() &&
      std::equal(payload.begin(), payload.end(), remembered_[i].payload.begin(),
                 remembered_[i].payload.end())) {
    table_.add(remembered_[i].entry.id, remembered_[i].entry.fields);
    return {std::nullopt, {}};
  }
  auto r = parseMessage(payload, table_);
  if (same_so_far && r.err.ok() && !r.value) {
    // What was remembered after this message followed other bytes.
    remembered_.resize(i);
    if (i < kRememberedDefinitions && payload.size() <= kRememberedBytes) {
      remembered_.push_back({mu::Bytes(payload.begin(), payload.end()), table_.last()});
    }
  }
  return r;
}

Result<mu::Progress> StreamReader::tryReadValue(std::span<const uint8_t>& value) {
  for (;;) {
    std::span<const uint8_t> payload;
    if (large_want_ > 0) {
      // A large payload is copied out of the receive buffer as it arrives.
      std::span<const uint8_t> b = in_.Buffered();
      const size_t n = std::min(b.size(), large_want_ - large_.size());
      large_.insert(large_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
      in_.Skip(n);
      if (large_.size() < large_want_) {
        return more();
      }
      large_want_ = 0;
      payload = large_;
    } else {
      std::span<const uint8_t> b = in_.Buffered();
      if (b.empty()) {
        if (!in_.AtEnd()) {
          return {mu::Progress::kMore, {}};
        }
        if (wire_ > 0) {
          return {{}, Error::New(kErrUnexpectedEOF)};
        }
        return {mu::Progress::kEnd, {}};  // clean end where a PDU could begin
      }
      // The count's length is known from its first byte; it is consumed
      // only together with its payload, so a short read leaves it in place.
      size_t count_size = 1;
      if (b[0] > 0x7f && static_cast<uint8_t>(-b[0]) <= 8) {
        count_size += static_cast<uint8_t>(-b[0]);
      }
      if (b.size() < count_size) {
        return more();
      }
      Cursor cc(b.first(count_size));
      auto [count, count_err] = cc.GetUint(kErrUnexpectedEOF);
      if (!count_err.ok()) {
        return {{}, count_err};
      }
      if (count >= kMaxMessage) {
        return {{}, Error::New(kErrInvalidLength)};
      }
      // The message's bytes on the wire, its count included: the one
      // figure that the limit checks and the PDU's size grows by.
      const uint64_t size = count_size + count;
      // Refused before a byte of the payload is read or any memory is set
      // aside for it.
      if (wire_ + size > kMaxPDU) {
        return {{}, Error::New(kErrPDUTooLarge)};
      }
      if (size > RecvBuffer::kSize) {
        // The buffer is reserved, not filled: its pages are touched only as
        // bytes arrive, so a count that no bytes follow costs address space
        // rather than memory.
        in_.Skip(count_size);
        wire_ += size;
        large_ = Bytes();
        large_.reserve(static_cast<size_t>(count));
        large_want_ = static_cast<size_t>(count);
        continue;
      }
      // The usual case: the payload is parsed where it lies in the buffer.
      if (b.size() < size) {
        return more();
      }
      payload = b.subspan(count_size, static_cast<size_t>(count));
      // Consumed now; the bytes stay where they are until the next fill.
      in_.Skip(static_cast<size_t>(size));
      wire_ += size;
    }
    auto [v, parse_err] = parse(payload);
    if (!parse_err.ok()) {
      return {{}, parse_err};
    }
    if (v) {
      table_.clear();
      wire_ = 0;
      value = *v;
      return {mu::Progress::kDone, {}};
    }
  }
}

}  // namespace kelv
