#include "internal/kelv/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/mu/mu.h"

namespace kelv {

using mu::ByteSink;
using mu::ByteSource;
using mu::Bytes;
using mu::Error;
using mu::Result;

namespace {

// The three definitions that open every PDU.
const std::string kD1 = "097f050102ff82000000";
const std::string kD2 = "1fff830301010648656164657201ff840001010105507562444801ff86000000";
const std::string kD3 = "15ff85030101095075626c69634b657901ff86000000";
// A value message of type 64 carrying aabbcc.
const std::string kV = "07ff800003aabbcc";

// fromHex decodes hex, skipping spaces.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char ch : hex) {
    if (ch == ' ') {
      continue;
    }
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    EXPECT_GE(v, 0) << "bad hex digit in " << hex;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  EXPECT_LT(hi, 0) << "odd hex length in " << hex;
  return out;
}

// ScriptSource plays back bytes at most chunk bytes a read, then ends or
// fails with fail_text. It records the largest buffer it was asked to fill.
class ScriptSource : public ByteSource {
 public:
  explicit ScriptSource(Bytes data, size_t chunk = std::numeric_limits<size_t>::max(),
                        std::optional<std::string> fail_text = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), fail_text_(std::move(fail_text)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    max_request_ = std::max(max_request_, buf.size());
    if (pos_ == data_.size()) {
      if (fail_text_) {
        return {0, Error::New(*fail_text_)};
      }
      return {0, {}};
    }
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

  size_t max_request() const { return max_request_; }

 private:
  Bytes data_;
  size_t chunk_;
  std::optional<std::string> fail_text_;
  size_t pos_ = 0;
  size_t max_request_ = 0;
};

// RecordingSink keeps every write; it fails the write that would take the
// total past limit bytes.
class RecordingSink : public ByteSink {
 public:
  explicit RecordingSink(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {}

  Error Write(std::span<const uint8_t> msg, bool more) override {
    ++attempts;
    if (total + msg.size() > limit_) {
      return Error::New("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
    }
    total += msg.size();
    writes.emplace_back(msg.begin(), msg.end());
    more_flags.push_back(more);
    return {};
  }

  Bytes joined() const {
    Bytes out;
    for (const Bytes& w : writes) {
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  }

  int attempts = 0;
  size_t total = 0;
  std::vector<Bytes> writes;
  std::vector<bool> more_flags;

 private:
  size_t limit_;
};

Bytes writePDU(std::span<const uint8_t> value) {
  RecordingSink sink;
  StreamWriter w(sink);
  EXPECT_TRUE(w.writeValue(value).ok());
  return sink.joined();
}

// readAll reads PDUs from src until the end or an error and describes each
// outcome: the value in hex, "EOF" for the end of stream, or the error text.
std::vector<std::string> readAll(ByteSource& src) {
  RecvBuffer in(src);
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    StreamReader r(in);
    auto [value, err] = r.readValue();
    if (!err.ok()) {
      EXPECT_FALSE(value.has_value());
      out.push_back(err.text());
      return out;
    }
    if (!value) {
      out.push_back("EOF");
      return out;
    }
    out.push_back(mu::Hex(*value));
  }
  return out;
}

std::vector<std::string> readAll(const Bytes& stream) {
  ScriptSource src(stream);
  return readAll(src);
}

// A value of 32 key bytes and a body of n bytes, with distinct contents.
Bytes pduValue(size_t body_size) {
  Bytes v(32 + body_size);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  return v;
}

TEST(StreamTest, WorkedExampleIsExact) {
  Bytes value = fromHex(
      "1b6f5147f83cefa7cebacc56379a5d0eea42133babf9884e54619d0604dc705c"
      "100a15801557123f88da83c961dc91d68570");
  RecordingSink sink;
  StreamWriter w(sink);
  ASSERT_TRUE(w.writeValue(value).ok());
  ASSERT_EQ(sink.writes.size(), 4u);
  EXPECT_EQ(mu::Hex(sink.writes[0]), "097f050102ff82000000");
  EXPECT_EQ(mu::Hex(sink.writes[1]),
            "1fff830301010648656164657201ff840001010105507562444801ff86000000");
  EXPECT_EQ(mu::Hex(sink.writes[2]), "15ff85030101095075626c69634b657901ff86000000");
  EXPECT_EQ(mu::Hex(sink.writes[3]),
            "36ff8000321b6f5147f83cefa7cebacc56379a5d0eea42133babf9884e54619d0604dc705c"
            "100a15801557123f88da83c961dc91d68570");
  EXPECT_EQ(sink.total, 119u);
  EXPECT_EQ(sink.more_flags, (std::vector<bool>{true, true, true, false}));
}

// Each body size gives the value message its own count and length forms.
TEST(StreamTest, ValueMessageBoundaries) {
  struct Case {
    size_t body;
    const char* head;  // count, type id, marker and length of V
  };
  const Case cases[] = {
      {0, "24ff800020"},               // empty body
      {18, "36ff800032"},              // the 2-byte line
      {91, "7fff80007b"},              // longest one-byte count
      {92, "ff80ff80007c"},            // shortest two-byte count
      {95, "ff83ff80007f"},            // longest one-byte length
      {96, "ff85ff8000ff80"},          // shortest two-byte length
      {65551, "fd010036ff8000fd01002f"},  // the longest line and its tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Bytes value = pduValue(c.body);
    RecordingSink sink;
    StreamWriter w(sink);
    ASSERT_TRUE(w.writeValue(value).ok());
    ASSERT_EQ(sink.writes.size(), 4u);
    EXPECT_EQ(mu::Hex(sink.writes[0]), kD1);
    EXPECT_EQ(mu::Hex(sink.writes[1]), kD2);
    EXPECT_EQ(mu::Hex(sink.writes[2]), kD3);
    EXPECT_EQ(sink.more_flags, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(mu::Hex(sink.writes[3]), c.head + mu::Hex(value));
    EXPECT_EQ(readAll(sink.joined()), (std::vector<std::string>{mu::Hex(value), "EOF"}));
    // The two-part form writes the same messages wherever the value is split.
    for (size_t split : {size_t{0}, size_t{32}, value.size()}) {
      SCOPED_TRACE(split);
      RecordingSink parts;
      StreamWriter pw(parts);
      const std::span<const uint8_t> v(value);
      ASSERT_TRUE(pw.writeValue(v.first(split), v.subspan(split)).ok());
      EXPECT_EQ(parts.writes, sink.writes);
      EXPECT_EQ(parts.more_flags, sink.more_flags);
    }
  }
}

// jsonStrings returns, in order, the string values of every "key" member.
// The vectors file is machine-written, so a plain scan suffices.
std::vector<std::string> jsonStrings(const std::string& doc, const std::string& key) {
  std::vector<std::string> out;
  const std::string tag = "\"" + key + "\"";
  for (size_t at = doc.find(tag); at != std::string::npos; at = doc.find(tag, at)) {
    at += tag.size();
    while (at < doc.size() && (doc[at] == ' ' || doc[at] == ':')) {
      ++at;
    }
    if (at >= doc.size() || doc[at] != '"') {
      continue;
    }
    const size_t end = doc.find('"', at + 1);
    out.push_back(doc.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
}

TEST(StreamTest, KnownAnswerStreams) {
  std::ifstream f(VECTORS_DIR "/conversations.json");
  ASSERT_TRUE(f) << "cannot open conversations.json";
  std::stringstream doc;
  doc << f.rdbuf();
  const auto pdus = jsonStrings(doc.str(), "pdu");
  const auto streams = jsonStrings(doc.str(), "stream");
  const auto platform = jsonStrings(doc.str(), "platform_encoder_stream");
  ASSERT_GT(pdus.size(), 0u);
  ASSERT_EQ(streams.size(), pdus.size());
  ASSERT_EQ(platform.size(), pdus.size());

  Bytes all_platform;
  std::vector<std::string> want_all;
  for (size_t i = 0; i < pdus.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes pdu = fromHex(pdus[i]);
    EXPECT_EQ(mu::Hex(writePDU(pdu)), streams[i]);
    EXPECT_EQ(readAll(fromHex(streams[i])), (std::vector<std::string>{pdus[i], "EOF"}));
    EXPECT_EQ(readAll(fromHex(platform[i])), (std::vector<std::string>{pdus[i], "EOF"}));
    const Bytes p = fromHex(platform[i]);
    all_platform.insert(all_platform.end(), p.begin(), p.end());
    want_all.push_back(pdus[i]);
  }
  want_all.push_back("EOF");
  EXPECT_EQ(readAll(all_platform), want_all);
}

// Malformed and unusual streams, read PDU after PDU until the end or an error.
TEST(StreamTest, StreamOutcomes) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const std::string aabbcc = "aabbcc";
  const Case cases[] = {
      // Accepted.
      {"Valid", kD1 + kD2 + kD3 + kV, {aabbcc, "EOF"}},
      {"ValueDefinitionOnly", kD1 + kV, {aabbcc, "EOF"}},
      {"SameDefinitionsNextPDU", kD1 + kD2 + kD3 + kV + kD1 + kD2 + kD3 + kV,
       {aabbcc, aabbcc, "EOF"}},
      {"MissingFinalZeros",
       "067f050102ff82" "1cff830301010648656164657201ff840001010105507562444801ff86" + kV,
       {aabbcc, "EOF"}},
      {"SubRecordDeltaIsLastByte", "027f05" + kV, {aabbcc, "EOF"}},
      {"ExtraBytesAfterValue", kD1 + "09ff800003aabbccddee", {aabbcc, "EOF"}},
      {"ZeroLengthValue", kD1 + "04ff800000", {"", "EOF"}},
      {"LeadingZeroForms", "fe00097f050102ff82000000" "0aff80ff00fe0003aabbcc", {aabbcc, "EOF"}},
      {"OtherIDs100To103",
       // 103 an array, 101 a slice of 102, 100 self-encoded, 102 a map; the value is of 100.
       "0bffcd010100010a01140000" "0dffc902010101410001ffcc0000" "0affc7050102ffc8000000"
       "0bffcb040100010c01040000" "07ffc80003aabbcc",
       {aabbcc, "EOF"}},
      {"StructWithTwoFields", "15ff830301010141000102010142010400020a000000" + kD1 + kV,
       {aabbcc, "EOF"}},
      {"FieldListEndsWithPayload", "0aff830301000102010142" + kD1 + kV, {aabbcc, "EOF"}},
      {"Int32Limits", "13ff8304010001fcfffffffe01fcffffffff0000" + kD1 + kV, {aabbcc, "EOF"}},

      // Ends.
      {"Empty", "", {"EOF"}},
      {"EndAfterDefinitions", kD1 + kD2 + kD3, {"unexpected EOF"}},
      {"EndInsideCount", "fe00", {"unexpected EOF"}},
      {"EndInsidePayload", "097f0501", {"unexpected EOF"}},
      {"CountZero", "00", {"unexpected EOF"}},
      {"CountZeroAfterDefinition", kD1 + "00", {"unexpected EOF"}},
      {"CutInsideTypeID", "01ff", {"unexpected EOF"}},
      {"NoMarker", kD1 + "02ff80", {"unexpected EOF"}},
      {"NoValueLength", kD1 + "03ff8000", {"unexpected EOF"}},
      {"NoIntegerAfterDelta", "047f050102", {"unexpected EOF"}},
      {"NoStringAfterDelta", "047f050101", {"unexpected EOF"}},
      {"NoListAfterDelta", "057f03010001", {"unexpected EOF"}},

      // Counts.
      {"CountByte80", "80", {"stream: encoded unsigned integer out of range"}},
      {"CountByteF7", "f7", {"stream: encoded unsigned integer out of range"}},
      {"CountTwoTo33", "fb0200000000", {"invalid message length"}},
      {"CountMax", "f8ffffffffffffffff", {"invalid message length"}},

      // Definitions.
      {"D1Twice", kD1 + kD1 + kV, {"stream: duplicate type id 64"}},
      {"PredefinedID", "020900", {"stream: duplicate type id 5"}},
      {"TypeIDOutOfRange", "06fb0100000000", {"stream: type id out of range"}},
      {"ExtraDataInDefinition", "0a7f050102ff8200000007", {"extra data in buffer"}},
      {"TypeDefinitionField7", "027f08", {"stream: field number out of range"}},
      {"HugeDelta", "0a7ff8ffffffffffffffff", {"stream: field number out of range"}},
      {"TypeCommonField2", "077f050102ff8201", {"stream: field number out of range"}},
      {"UintOutOfRangeInPayload", "037f0580", {"stream: encoded unsigned integer out of range"}},
      {"IDOutOfRange", "0a7f050102fb0100000000",
       {"stream: TypeCommon.id out of 32-bit range"}},
      {"SliceElemOutOfRange", "0b7f02010001fb0100000001",
       {"stream: SliceDefinition.elem out of 32-bit range"}},
      {"MapKeyOutOfRange", "0b7f04010001fb0100000000",
       {"stream: MapDefinition.key out of 32-bit range"}},
      {"FieldIDOutOfRange", "0d7f030100010102fb0100000000",
       {"stream: FieldDefinition.id out of 32-bit range"}},
      {"StringTooLong", "087f0501010a414243", {"stream: string length exceeds input"}},
      {"FieldListOf134M", "0a7f03010001fc08000000", {"stream: list length exceeds input"}},
      {"IntegerCutAfterTypeID", "057f050102ff", {"stream: encoded unsigned integer truncated"}},
      {"DeltaCut", "037ffe01", {"stream: encoded unsigned integer truncated"}},

      // Values.
      {"ValueWithoutDefinition", kV, {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"DefinitionOnlyInEarlierPDU", kD1 + kV + kV,
       {aabbcc, "stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfRecordType", "037f0300" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfMarshalledType", "037f0600" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfEmptyDefinition", "017f" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"SelfEncodedAndMarshalled", "067f0500010000" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfPredefinedType", "040a0001aa", {"stream: type mismatch: no self-encoded definition for type id 5"}},
      {"MarkerNotZero", kD1 + "07ff800503aabbcc", {"stream: corrupted data: single-value marker is 5"}},
      {"MarkerCut", kD1 + "03ff80ff", {"stream: encoded unsigned integer truncated"}},
      {"ValueLengthCut", kD1 + "05ff8000fe01", {"stream: encoded unsigned integer truncated"}},
      {"ValueLengthTooLong", kD1 + "07ff800004aabbcc", {"stream: value length 4 exceeds input"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(fromHex(c.in)), c.want);
  }
}

TEST(StreamTest, EveryCutIsUnexpectedEOF) {
  const Bytes stream = writePDU(pduValue(18));
  ASSERT_EQ(stream.size(), 119u);
  for (size_t n = 0; n < stream.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(readAll(cut), (std::vector<std::string>{n == 0 ? "EOF" : "unexpected EOF"}));
  }
}

// Whatever the reads deliver, PDUs come out whole and in order, including
// one larger than the receive buffer.
TEST(StreamTest, DeliveryInAnyChunks) {
  const Bytes small = pduValue(18), large = pduValue(65551);
  Bytes stream = writePDU(small);
  const Bytes second = writePDU(large), third = writePDU(small);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  const std::vector<std::string> want = {mu::Hex(small), mu::Hex(large), mu::Hex(small), "EOF"};
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(chunk);
    ScriptSource src(stream, chunk);
    EXPECT_EQ(readAll(src), want);
  }
}

TEST(StreamTest, BytesAfterPDUStayBuffered) {
  Bytes stream = writePDU(pduValue(18));
  stream.insert(stream.end(), {'n', 'e', 'x', 't'});
  ScriptSource src(stream);
  RecvBuffer in(src);
  StreamReader r(in);
  auto [value, err] = r.readValue();
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(mu::Hex(*value), mu::Hex(pduValue(18)));
  Bytes rest(5);
  auto [n, read_err] = in.ReadFull(rest);
  ASSERT_TRUE(read_err.ok());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 4), "next");
}

TEST(StreamTest, ReadErrorPassesThrough) {
  const std::string kReset = "read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer";
  const Bytes value = pduValue(18);
  const std::string pdu = mu::Hex(writePDU(value));
  struct Case {
    const char* name;
    std::string in;  // the bytes that arrive before the read fails
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"BeforeAnything", "", {kReset}},
      {"InsideCount", "fe00", {kReset}},
      {"InsidePayload", kD1 + "1fff8303", {kReset}},
      {"BetweenMessages", kD1 + kD2, {kReset}},
      {"AfterWholePDU", pdu, {mu::Hex(value), kReset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptSource src(fromHex(c.in), 3, kReset);
    EXPECT_EQ(readAll(src), c.want);
  }
}

TEST(StreamTest, WriterStopsAtFirstFailedWrite) {
  struct Case {
    size_t limit;
    int attempts;  // writes tried, the last one failing
  };
  const Case cases[] = {{0, 1}, {9, 1}, {10, 2}, {41, 2}, {42, 3}, {64, 4}, {118, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    RecordingSink sink(c.limit);
    StreamWriter w(sink);
    const Error err = w.writeValue(pduValue(18));
    EXPECT_EQ(err.text(), "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
    EXPECT_EQ(sink.attempts, c.attempts);
  }
}

// A PDU may bring at most 64 definitions and take at most 1 MiB on the wire,
// counts included; what passes a limit is refused as soon as it is known,
// before its payload is read, and a count beyond the largest message keeps
// its own error.
TEST(StreamTest, PDULimits) {
  const std::string kTooLarge = "stream: PDU larger than 1048576 bytes";
  const std::string kTooMany = "stream: more than 64 type definitions in one PDU";
  // n self-encoded definitions of the types first, first + 1, ...
  // REQUIRES: 64 < first and first + n <= 128, so that every id -t is FF and
  // one byte.
  auto definitions = [](int first, int n) {
    Bytes out;
    for (int t = first; t < first + n; ++t) {
      const uint8_t id = static_cast<uint8_t>(2 * t - 1);  // -t as a signed integer
      const Bytes msg = {0x06, 0xff, id, 0x05, 0x01, 0x00, 0x00};
      out.insert(out.end(), msg.begin(), msg.end());
    }
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  // D1 defines the value's type 64; the others are filed and unused.
  const Bytes value_of_64 = fromHex(kV);
  const Bytes d1 = fromHex(kD1);

  // A PDU of exactly 1 MiB on the wire, and one a byte longer.
  const Bytes max_value = pduValue(1048469);
  const Bytes max_pdu = writePDU(max_value);
  ASSERT_EQ(max_pdu.size(), 1048576u);
  const Bytes over_value = pduValue(1048470);
  const Bytes over_pdu = writePDU(over_value);

  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"SixtyFourDefinitions", join({d1, definitions(65, 63), value_of_64}), {"aabbcc", "EOF"}},
      {"SixtyFifthDefinition", join({d1, definitions(65, 63), fromHex("06ffff05010000"), value_of_64}),
       {kTooMany}},
      {"DefinitionsCountPerPDU",
       join({d1, definitions(65, 63), value_of_64, d1, definitions(65, 63), value_of_64}),
       {"aabbcc", "aabbcc", "EOF"}},
      {"ExactlyOneMiB", join({max_pdu, max_pdu}), {mu::Hex(max_value), mu::Hex(max_value), "EOF"}},
      {"OneMiBAndOneByte", over_pdu, {kTooLarge}},
      // Only the count of the first message has arrived: refused unread.
      {"CountPastTheLimitAlone", fromHex("fd100000"), {kTooLarge}},
      {"CountOf8GiBMinus1", fromHex("fb01ffffffff"), {kTooLarge}},
      {"CountOf8GiB", fromHex("fb0200000000"), {"invalid message length"}},
      // The definitions' bytes count toward the PDU's limit too.
      {"DefinitionsThenCountPastTheRest",
       join({d1, fromHex("fd0ffff3")}), {kTooLarge}},
      {"DefinitionsThenCountToTheLimit",
       join({d1, fromHex("fd0ffff2")}), {"unexpected EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelv
