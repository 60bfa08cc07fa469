#include "internal/kelv/stream.h"

#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mu/text.h"
#include "internal/testutil/fakes.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/vectors.h"

namespace kelv {

using mu::Bytes;
using mu::Error;
using testutil::FromHex;
using testutil::Sink;
using testutil::Source;

namespace {

// The three definitions that open every PDU.
const std::string kD1 = "097f050102ff82000000";
const std::string kD2 = "1fff830301010648656164657201ff840001010105507562444801ff86000000";
const std::string kD3 = "15ff85030101095075626c69634b657901ff86000000";
// A value message of type 64 carrying aabbcc.
const std::string kV = "07ff800003aabbcc";

const std::string kReset = "read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer";
const std::string kTooLarge = "stream: PDU larger than 1048576 bytes";

Bytes writePDU(std::span<const uint8_t> value) {
  Sink sink;
  StreamWriter w(sink);
  EXPECT_TRUE(w.writeValue(value).ok());
  return sink.joined();
}

// readAll reads PDUs from src until the end or an error and describes each
// outcome: the value in hex, "EOF" for the end of stream, or the error text.
std::vector<std::string> readAll(mu::ByteSource& src) {
  RecvBuffer in(src);
  // One reader for the whole connection, as PDUReader has.
  StreamReader r(in);
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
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
  Source src(stream);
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

// StreamFaultTest writes real PDUs with the real writer into memory; a test
// then damages the bytes or the connection that delivers them, and reads
// them back.
class StreamFaultTest : public testing::Test {
 protected:
  // Write appends the PDU that carries value.
  void Write(std::span<const uint8_t> value) {
    const Bytes pdu = writePDU(value);
    stream_.insert(stream_.end(), pdu.begin(), pdu.end());
  }
  size_t Written() const { return stream_.size(); }

  // SetByte replaces the byte at offset i.
  void SetByte(size_t i, uint8_t b) {
    ASSERT_LT(i, stream_.size());
    stream_[i] = b;
  }
  // Truncate keeps the first n bytes: the connection ends after them.
  void Truncate(size_t n) {
    ASSERT_LE(n, stream_.size());
    stream_.resize(n);
  }
  // FailAfter makes the connection fail its read after n bytes, with a
  // connection reset.
  void FailAfter(size_t n) { fail_after_ = n; }
  // ChunkReads makes the connection deliver at most n bytes a read.
  void ChunkReads(size_t n) { chunk_ = n; }
  // Clear forgets the bytes and the faults, for a test that tries several.
  void Clear() {
    stream_.clear();
    fail_after_.reset();
    chunk_.reset();
  }

  // ReadAll reads PDUs until the end or an error, as readAll describes them.
  std::vector<std::string> ReadAll() {
    Source src(stream_);
    if (chunk_) {
      src.Chunk(*chunk_);
    }
    if (fail_after_) {
      src.FailAfter(*fail_after_, kReset);
    }
    return readAll(src);
  }

 private:
  Bytes stream_;
  std::optional<size_t> fail_after_;
  std::optional<size_t> chunk_;
};

TEST(StreamTest, WorkedExampleIsExact) {
  Bytes value = FromHex(
      "1b6f5147f83cefa7cebacc56379a5d0eea42133babf9884e54619d0604dc705c"
      "100a15801557123f88da83c961dc91d68570");
  Sink sink;
  StreamWriter w(sink);
  ASSERT_TRUE(w.writeValue(value).ok());
  ASSERT_EQ(sink.writes().size(), 4u);
  EXPECT_EQ(mu::Hex(sink.writes()[0]), "097f050102ff82000000");
  EXPECT_EQ(mu::Hex(sink.writes()[1]),
            "1fff830301010648656164657201ff840001010105507562444801ff86000000");
  EXPECT_EQ(mu::Hex(sink.writes()[2]), "15ff85030101095075626c69634b657901ff86000000");
  EXPECT_EQ(mu::Hex(sink.writes()[3]),
            "36ff8000321b6f5147f83cefa7cebacc56379a5d0eea42133babf9884e54619d0604dc705c"
            "100a15801557123f88da83c961dc91d68570");
  EXPECT_EQ(sink.joined().size(), 119u);
  EXPECT_EQ(sink.more_flags(), (std::vector<bool>{true, true, true, false}));
}

// Each body size gives the value message its own count and length forms.
TEST(StreamTest, ValueMessageBoundaries) {
  struct Case {
    size_t body;
    const char* head;  // count, type id, marker and length of V
  };
  const Case cases[] = {
      {0, "24ff800020"},                  // empty body
      {18, "36ff800032"},                 // the 2-byte line
      {91, "7fff80007b"},                 // longest one-byte count
      {92, "ff80ff80007c"},               // shortest two-byte count
      {95, "ff83ff80007f"},               // longest one-byte length
      {96, "ff85ff8000ff80"},             // shortest two-byte length
      {65551, "fd010036ff8000fd01002f"},  // the longest line and its tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Bytes value = pduValue(c.body);
    Sink sink;
    StreamWriter w(sink);
    ASSERT_TRUE(w.writeValue(value).ok());
    ASSERT_EQ(sink.writes().size(), 4u);
    EXPECT_EQ(mu::Hex(sink.writes()[0]), kD1);
    EXPECT_EQ(mu::Hex(sink.writes()[1]), kD2);
    EXPECT_EQ(mu::Hex(sink.writes()[2]), kD3);
    EXPECT_EQ(sink.more_flags(), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(mu::Hex(sink.writes()[3]), c.head + mu::Hex(value));
    EXPECT_EQ(readAll(sink.joined()), (std::vector<std::string>{mu::Hex(value), "EOF"}));
    // The two-part form writes the same messages wherever the value is split.
    for (size_t split : {size_t{0}, size_t{32}, value.size()}) {
      SCOPED_TRACE(split);
      Sink parts;
      StreamWriter pw(parts);
      const std::span<const uint8_t> v(value);
      ASSERT_TRUE(pw.writeValue(v.first(split), v.subspan(split)).ok());
      EXPECT_EQ(parts.writes(), sink.writes());
      EXPECT_EQ(parts.more_flags(), sink.more_flags());
    }
  }
}

TEST(StreamTest, KnownAnswerStreams) {
  const auto vectors = testutil::ReadConversationVectors();
  Bytes all_platform;
  std::vector<std::string> want_all;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    for (size_t i = 0; i < v.events.size(); ++i) {
      SCOPED_TRACE(i);
      const testutil::VectorEvent& e = v.events[i];
      EXPECT_EQ(mu::Hex(writePDU(FromHex(e.pdu))), e.stream);
      EXPECT_EQ(readAll(FromHex(e.stream)), (std::vector<std::string>{e.pdu, "EOF"}));
      EXPECT_EQ(readAll(FromHex(e.platform_encoder_stream)),
                (std::vector<std::string>{e.pdu, "EOF"}));
      const Bytes p = FromHex(e.platform_encoder_stream);
      all_platform.insert(all_platform.end(), p.begin(), p.end());
      want_all.push_back(e.pdu);
    }
  }
  ASSERT_GT(want_all.size(), 10u);
  want_all.push_back("EOF");
  EXPECT_EQ(readAll(all_platform), want_all);
}

// Streams written out by hand, read PDU after PDU until the end or an error:
// forms that other encoders may use, and faults that need bytes of their own.
// Damage to the writer's own output is tested with StreamFaultTest.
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
      {"SameDefinitionsNextPDU",
       kD1 + kD2 + kD3 + kV + kD1 + kD2 + kD3 + kV,
       {aabbcc, aabbcc, "EOF"}},
      {"DefinitionsInAnotherOrderNextPDU",
       kD1 + kD2 + kD3 + kV + kD2 + kD1 + kD3 + kV,
       {aabbcc, aabbcc, "EOF"}},
      // A definition that an earlier PDU had at the same place is checked
      // against this PDU's table, not filed as it was then.
      {"D1TwiceAfterAPDUWithD1Second",
       kD2 + kD1 + kV + kD1 + kD1 + kV,
       {aabbcc, "stream: duplicate type id 64"}},
      {"D1TwiceInTheSecondPDU",
       kD1 + kD2 + kD3 + kV + kD1 + kD1 + kV,
       {aabbcc, "stream: duplicate type id 64"}},
      {"MissingFinalZeros",
       "067f050102ff82"
       "1cff830301010648656164657201ff840001010105507562444801ff86" +
           kV,
       {aabbcc, "EOF"}},
      {"SubRecordDeltaIsLastByte", "027f05" + kV, {aabbcc, "EOF"}},
      {"ExtraBytesAfterValue", kD1 + "09ff800003aabbccddee", {aabbcc, "EOF"}},
      {"ZeroLengthValue", kD1 + "04ff800000", {"", "EOF"}},
      {"LeadingZeroForms",
       "fe00097f050102ff82000000"
       "0aff80ff00fe0003aabbcc",
       {aabbcc, "EOF"}},
      {"OtherIDs100To103",
       // 103 an array, 101 a slice of 102, 100 self-encoded, 102 a map; the value is of 100.
       "0bffcd010100010a01140000"
       "0dffc902010101410001ffcc0000"
       "0affc7050102ffc8000000"
       "0bffcb040100010c01040000"
       "07ffc80003aabbcc",
       {aabbcc, "EOF"}},
      {"StructWithTwoFields",
       "15ff830301010141000102010142010400020a000000" + kD1 + kV,
       {aabbcc, "EOF"}},
      {"FieldListEndsWithPayload", "0aff830301000101010142" + kD1 + kV, {aabbcc, "EOF"}},
      {"Int32Limits", "13ff8304010001fcfffffffe01fcffffffff0000" + kD1 + kV, {aabbcc, "EOF"}},

      // Ends.
      {"Empty", "", {"EOF"}},
      {"EndInsideCount", "fe00", {"unexpected EOF"}},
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
      {"IDOutOfRange", "0a7f050102fb0100000000", {"stream: TypeCommon.id out of 32-bit range"}},
      {"SliceElemOutOfRange",
       "0b7f02010001fb0100000001",
       {"stream: SliceDefinition.elem out of 32-bit range"}},
      {"MapKeyOutOfRange",
       "0b7f04010001fb0100000000",
       {"stream: MapDefinition.key out of 32-bit range"}},
      {"FieldIDOutOfRange",
       "0d7f030100010102fb0100000000",
       {"stream: FieldDefinition.id out of 32-bit range"}},
      {"StringTooLong", "087f0501010a414243", {"stream: string length exceeds input"}},
      {"FieldListOf134M", "0a7f03010001fc08000000", {"stream: list length exceeds input"}},
      // The end of the payload may end an element, not stand for one.
      {"FieldListPastThePayload",
       "0aff830301000102010142" + kD1 + kV,
       {"stream: list length exceeds input"}},
      {"FieldListOfEmptyElementsPastThePayload",
       "09ff8303010001030000" + kD1 + kV,
       {"stream: list length exceeds input"}},
      {"IntegerCutAfterTypeID", "057f050102ff", {"stream: encoded unsigned integer truncated"}},
      {"DeltaCut", "037ffe01", {"stream: encoded unsigned integer truncated"}},

      // Values.
      {"ValueWithoutDefinition",
       kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"DefinitionOnlyInEarlierPDU",
       kD1 + kV + kV,
       {aabbcc, "stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfRecordType",
       "037f0300" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfMarshalledType",
       "037f0600" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfEmptyDefinition",
       "017f" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"SelfEncodedAndMarshalled",
       "067f0500010000" + kV,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueOfPredefinedType",
       "040a0001aa",
       {"stream: type mismatch: no self-encoded definition for type id 5"}},
      {"MarkerCut", kD1 + "03ff80ff", {"stream: encoded unsigned integer truncated"}},
      {"ValueLengthCut", kD1 + "05ff8000fe01", {"stream: encoded unsigned integer truncated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(FromHex(c.in)), c.want);
  }
}

TEST_F(StreamFaultTest, EveryCutIsUnexpectedEOF) {
  for (size_t n = 0; n < 119; ++n) {
    SCOPED_TRACE(n);
    Clear();
    Write(pduValue(18));
    ASSERT_EQ(Written(), 119u);
    Truncate(n);
    EXPECT_EQ(ReadAll(), (std::vector<std::string>{n == 0 ? "EOF" : "unexpected EOF"}));
  }
}

// One changed byte in each part of a PDU. The value of pduValue(18) is 50
// bytes; its PDU is the definitions (bytes 0 to 63), then the value message:
// count 36 (64), type id ff80 (65, 66), marker 00 (67), length 32 (68) and
// the value (69 to 118).
TEST_F(StreamFaultTest, ChangedByteIsCaughtWhereItMatters) {
  const Bytes value = pduValue(18);
  const std::string whole = mu::Hex(value);
  Bytes flipped = value;
  flipped[31] ^= 0x80;
  struct Case {
    const char* name;
    size_t at;
    uint8_t b;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"FirstCountZero", 0, 0x00, {"unexpected EOF"}},
      {"DefinitionOfPredefinedID", 1, 0x7d, {"stream: duplicate type id 63"}},
      {"DefinitionOfAStruct",
       2,
       0x03,
       {"stream: type mismatch: no self-encoded definition for type id 64"}},
      {"ValueCountPastTheEnd", 64, 0x37, {"unexpected EOF"}},
      {"ValueCountShort", 64, 0x35, {"stream: value length 50 exceeds input"}},
      {"ValueOfUndefinedType",
       66,
       0x82,
       {"stream: type mismatch: no self-encoded definition for type id 65"}},
      {"ValueOfStructType",
       66,
       0x84,
       {"stream: type mismatch: no self-encoded definition for type id 66"}},
      {"MarkerNotZero", 67, 0x05, {"stream: corrupted data: single-value marker is 5"}},
      {"ValueLengthPastPayload", 68, 0x33, {"stream: value length 51 exceeds input"}},
      // The payload's last byte then follows the value and is ignored.
      {"ValueLengthShort", 68, 0x31, {whole.substr(0, 98), "EOF"}},
      // The stream carries value bytes without looking at them.
      {"ValueByte", 69 + 31, flipped[31], {mu::Hex(flipped), "EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Write(value);
    ASSERT_EQ(Written(), 119u);
    SetByte(c.at, c.b);
    EXPECT_EQ(ReadAll(), c.want);
  }

  // A fault in the second PDU leaves the first whole.
  Clear();
  Write(value);
  Write(value);
  SetByte(119 + 67, 0x05);
  EXPECT_EQ(ReadAll(),
            (std::vector<std::string>{whole, "stream: corrupted data: single-value marker is 5"}));
}

// Whatever the reads deliver, PDUs come out whole and in order, including
// one larger than the receive buffer.
TEST_F(StreamFaultTest, DeliveryInAnyChunks) {
  const Bytes small = pduValue(18), large = pduValue(65551);
  Write(small);
  Write(large);
  Write(small);
  const std::vector<std::string> want = {mu::Hex(small), mu::Hex(large), mu::Hex(small), "EOF"};
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(chunk);
    ChunkReads(chunk);
    EXPECT_EQ(ReadAll(), want);
  }
}

// A failed read ends the stream with the connection's error unchanged,
// wherever it strikes; values read before it stay delivered.
TEST_F(StreamFaultTest, ReadErrorPassesThrough) {
  const Bytes large = pduValue(65551), small = pduValue(18);
  // The large PDU: definitions (0 to 63), the value count fd010036 (64 to
  // 67), the payload (68 on), too large for the receive buffer; then the
  // small one.
  const size_t large_size = writePDU(large).size();
  struct Case {
    const char* name;
    size_t fail_after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"BeforeAnything", 0, {kReset}},
      {"InsideDefinition", 14, {kReset}},
      {"BetweenMessages", 42, {kReset}},
      {"InsideCount", 66, {kReset}},
      {"InsideLargePayload", 68 + 1000, {kReset}},
      {"AfterWholePDU", large_size, {mu::Hex(large), kReset}},
      {"InsideSmallPayload", large_size + 80, {mu::Hex(large), kReset}},
      {"AfterBothPDUs", large_size + 119, {mu::Hex(large), mu::Hex(small), kReset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Write(large);
    Write(small);
    ChunkReads(3);
    FailAfter(c.fail_after);
    EXPECT_EQ(ReadAll(), c.want);
  }
}

// A count that takes the PDU past 1 MiB is refused as soon as it is read:
// the connection fails every read after the count, and the refusal comes
// first. A PDU of exactly 1 MiB is read on and meets the failure.
TEST_F(StreamFaultTest, PDUPastTheLimitIsRefusedBeforeItsPayloadIsRead) {
  struct Case {
    const char* name;
    size_t body;
    std::string want;
  };
  const Case cases[] = {
      {"OneByteOver", 1048470, kTooLarge},
      {"AtTheLimit", 1048469, kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Write(pduValue(c.body));
    ASSERT_EQ(Written(), 1048576u + (c.body - 1048469));
    FailAfter(64 + 4);  // the definitions and the value's 4-byte count
    EXPECT_EQ(ReadAll(), std::vector<std::string>{c.want});
  }
}

// A reader that does not wait decides each outcome at the byte that
// settles it, whatever follows, and asks for more until then without
// reading by itself.
TEST(StreamTest, TryReadValueDecidesAtTheSettlingByte) {
  const Bytes pdu = writePDU(pduValue(18));
  Bytes duplicate(pdu.begin(), pdu.begin() + 10);  // the first definition twice
  duplicate.insert(duplicate.end(), pdu.begin(), pdu.end());
  struct Case {
    const char* name;
    Bytes stream;
    size_t settled_at;  // bytes delivered when the outcome comes
    std::string want;
  };
  const Case cases[] = {
      {"WholePDU", pdu, pdu.size(), mu::Hex(pduValue(18))},
      {"DuplicateDefinition", duplicate, 20, "stream: duplicate type id 64"},
      {"CountOutOfRange", FromHex("f8 0200000000000000 00 00"), 9, "invalid message length"},
      {"CountPastThePDULimit", FromHex("fd 100000 00 00"), 4, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.stream);
    src.Chunk(1);
    RecvBuffer in(src);
    StreamReader r(in);
    std::string got;
    for (;;) {
      std::span<const uint8_t> value;
      const size_t before = src.delivered();
      auto [progress, err] = r.tryReadValue(value);
      ASSERT_EQ(src.delivered(), before) << "tryReadValue read by itself";
      if (!err.ok()) {
        got = err.text();
        break;
      }
      if (progress == mu::Progress::kDone) {
        got = mu::Hex(value);
        break;
      }
      ASSERT_EQ(progress, mu::Progress::kMore);
      ASSERT_TRUE(in.Fill().ok());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(src.delivered(), c.settled_at);
  }
}

// A second PDU's definitions are matched against those of the first, which
// the reader remembers. A message that holds only the start of a remembered
// definition is not that definition: for every definition and every
// shorter count, a second PDU ends exactly as the same bytes end a first
// PDU. The bytes after each cut message are the rest of the definition, so
// a comparison that read past the message's end would match and file it.
// The connection ending inside a second PDU is "unexpected EOF" wherever it
// ends, as in a first.
TEST(StreamTest, SecondPDUWithACutDefinitionEndsAsAFirstPDU) {
  const Bytes first = FromHex(kD1 + kD2 + kD3 + kV);
  const std::string defs[] = {kD1, kD2, kD3};
  for (size_t d = 0; d < 3; ++d) {
    const Bytes def = FromHex(defs[d]);
    ASSERT_EQ(def[0], def.size() - 1);  // a one-byte count, then the payload
    std::string before, after;
    for (size_t i = 0; i < 3; ++i) {
      if (i < d) {
        before += defs[i];
      } else if (i > d) {
        after += defs[i];
      }
    }
    after += kV;
    for (size_t k = 0; k < def.size() - 1; ++k) {
      SCOPED_TRACE(testing::Message() << "definition " << d << " cut to " << k << " bytes");
      Bytes second = FromHex(before);
      second.push_back(static_cast<uint8_t>(k));
      second.insert(second.end(), def.begin() + 1, def.end());
      const Bytes rest = FromHex(after);
      second.insert(second.end(), rest.begin(), rest.end());

      std::vector<std::string> want = {"aabbcc"};
      for (const std::string& outcome : readAll(second)) {
        want.push_back(outcome);
      }
      Bytes both = first;
      both.insert(both.end(), second.begin(), second.end());
      EXPECT_EQ(readAll(both), want);
    }
  }
  const Bytes second = FromHex(kD1 + kD2 + kD3 + kV);
  for (size_t n = 0; n < second.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "second PDU cut after " << n << " bytes");
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(readAll(both),
              (std::vector<std::string>{"aabbcc", n == 0 ? "EOF" : "unexpected EOF"}));
  }
}

TEST(StreamTest, BytesAfterPDUStayBuffered) {
  Bytes stream = writePDU(pduValue(18));
  stream.insert(stream.end(), {'n', 'e', 'x', 't'});
  Source src(stream);
  RecvBuffer in(src);
  StreamReader r(in);
  auto [value, err] = r.readValue();
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(mu::Hex(*value), mu::Hex(pduValue(18)));
  std::string rest(in.Buffered().begin(), in.Buffered().end());
  while (!in.AtEnd()) {
    ASSERT_TRUE(in.Fill().ok());
    rest.assign(in.Buffered().begin(), in.Buffered().end());
  }
  EXPECT_EQ(rest, "next");
}

TEST(StreamTest, WriterStopsAtFirstFailedWrite) {
  struct Case {
    size_t limit;
    int attempts;  // writes tried, the last one failing
  };
  const Case cases[] = {{0, 1}, {9, 1}, {10, 2}, {41, 2}, {42, 3}, {64, 4}, {118, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Sink sink;
    sink.FailPast(c.limit, "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
    StreamWriter w(sink);
    const Error err = w.writeValue(pduValue(18));
    EXPECT_EQ(err.text(), "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
    EXPECT_EQ(sink.attempts(), c.attempts);
  }
}

// A PDU may bring at most 64 definitions and take at most 1 MiB on the wire,
// counts included; what passes a limit is refused as soon as it is known,
// before its payload is read, and a count beyond the largest message keeps
// its own error.
TEST(StreamTest, PDULimits) {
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
  const Bytes value_of_64 = FromHex(kV);
  const Bytes d1 = FromHex(kD1);

  // A definition message of type 65 taking wire_size bytes, counts
  // included: its name fills what the framing leaves. It is larger than the
  // receive buffer, so it is gathered apart, and its count takes 4 bytes.
  auto large_definition = [](size_t wire_size) {
    const size_t name_size = wire_size - 4 - 12;  // count; id, deltas, name length, ends
    Bytes msg = FromHex("fd000000 ff81 05 01 01 fd000000");
    const size_t payload = wire_size - 4;
    for (int i = 0; i < 3; ++i) {
      msg[1 + i] = static_cast<uint8_t>(payload >> (16 - 8 * i));
      msg[10 + i] = static_cast<uint8_t>(name_size >> (16 - 8 * i));
    }
    msg.insert(msg.end(), name_size, 'n');
    msg.insert(msg.end(), {0x00, 0x00, 0x00});
    EXPECT_EQ(msg.size(), wire_size);
    return msg;
  };
  // What the definition leaves of 1 MiB for D1 and the value message.
  const size_t rest = 1048576 - d1.size() - value_of_64.size();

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
      {"SixtyFifthDefinition",
       join({d1, definitions(65, 63), FromHex("06ffff05010000"), value_of_64}),
       {kTooMany}},
      {"DefinitionsCountPerPDU",
       join({d1, definitions(65, 63), value_of_64, d1, definitions(65, 63), value_of_64}),
       {"aabbcc", "aabbcc", "EOF"}},
      {"ExactlyOneMiB", join({max_pdu, max_pdu}), {mu::Hex(max_value), mu::Hex(max_value), "EOF"}},
      {"OneMiBAndOneByte", over_pdu, {kTooLarge}},
      {"OneMiBWithALargeDefinitionFirst",
       join({large_definition(rest), d1, value_of_64}),
       {"aabbcc", "EOF"}},
      {"OneMiBAndOneByteWithALargeDefinitionFirst",
       join({large_definition(rest + 1), d1, value_of_64}),
       {kTooLarge}},
      // Only the count of the first message has arrived: refused unread.
      {"CountPastTheLimitAlone", FromHex("fd100000"), {kTooLarge}},
      {"CountOf8GiBMinus1", FromHex("fb01ffffffff"), {kTooLarge}},
      {"CountOf8GiB", FromHex("fb0200000000"), {"invalid message length"}},
      // The definitions' bytes count toward the PDU's limit too.
      {"DefinitionsThenCountPastTheRest", join({d1, FromHex("fd0ffff3")}), {kTooLarge}},
      {"DefinitionsThenCountToTheLimit", join({d1, FromHex("fd0ffff2")}), {"unexpected EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelv
