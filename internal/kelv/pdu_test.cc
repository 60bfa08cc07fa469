#include "internal/kelv/pdu.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mu/text.h"
#include "internal/testutil/fakes.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/kelv_keys.h"

namespace kelv {

using mu::Bytes;
using mu::Error;
using testutil::FromHex;
using testutil::Source;

namespace {

const std::string kReset = "read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer";

// wire returns the stream bytes of pdu as Send writes them.
Bytes wire(const PDU& pdu) {
  testutil::Sink sink;
  EXPECT_TRUE(pdu.Send(sink).ok());
  return sink.joined();
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// receiveAll reads PDUs with Next until the end or an error and describes
// each outcome: the body in hex, "EOF" for the end, or the error text. It
// checks the contract of the result: no PDU with an error.
std::vector<std::string> receiveAll(PDUReader& r) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    auto [pdu, err] = ReceivePDU(r);
    if (!err.ok()) {
      EXPECT_FALSE(pdu.has_value());
      out.push_back(err.text());
      return out;
    }
    if (!pdu) {
      out.push_back("EOF");
      return out;
    }
    out.push_back(mu::Hex(pdu->Body));
  }
  return out;
}

TEST(PDUTest, ByteFormRoundTrips) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{18}, size_t{65551}}) {
    SCOPED_TRACE(n);
    Bytes body(n);
    for (size_t i = 0; i < n; i++) {
      body[i] = static_cast<uint8_t>(i * 7);
    }
    PDU p = testutil::MakePDU(0xab, body);
    auto [data, err] = p.GobEncode();
    ASSERT_TRUE(err.ok());
    ASSERT_EQ(data.size(), 32 + n);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), testutil::FilledKey(0xab));
    PDU q;
    ASSERT_TRUE(q.GobDecode(data).ok());
    EXPECT_EQ(q.Header.Marshal(), testutil::FilledKey(0xab));
    EXPECT_EQ(mu::Hex(q.Body), mu::Hex(body));
  }
}

TEST(PDUTest, DecodeErrorsLeaveThePDUUnchanged) {
  struct Case {
    size_t len;
    const char* want;
  } cases[] = {
      {0, "gob decode pdu: data len (0) < public key size (32)"},
      {31, "gob decode pdu: data len (31) < public key size (32)"},
  };
  for (const Case& c : cases) {
    PDU p = testutil::MakePDU(1, {9, 9});
    Error err = p.GobDecode(Bytes(c.len, 5));
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(p.Header.Marshal(), testutil::FilledKey(1));
    EXPECT_EQ(mu::Hex(p.Body), "0909");
  }
  // Any 32 bytes make a header, all zeros included.
  PDU z;
  ASSERT_TRUE(z.GobDecode(Bytes(32, 0)).ok());
  EXPECT_TRUE(z.Body.empty());
}

// A type definition whose list announces more elements than its payload
// still holds is a receive failure, whether the payload ends after a whole
// element, after empty ones, or inside the first. Each message comes first
// in the second PDU; the same message announcing only the elements it holds
// is accepted, so the list's count is what fails.
TEST(PDUReaderTest, ListLongerThanItsPayloadIsAReceiveFailure) {
  struct Case {
    const char* name;
    const char* announces_more;
    const char* announces_held;
  };
  const Case cases[] = {
      // Type 1000, a record announcing 13 fields: one, then two empty ones.
      {"ThirteenFieldsThreeHeld", "15fe07cf030100010d0105507562444801ff84000000",
       "15fe07cf03010001030105507562444801ff84000000"},
      // Type 68, 11 fields announced: one, then two empty ones.
      {"ElevenFieldsThreeHeld", "16ff87030102ff8800010b010550756244480104000000",
       "16ff87030102ff88000103010550756244480104000000"},
      // Type 1000, 5 fields announced; the payload ends inside the first.
      {"FiveFieldsCutInTheFirst", "1dfe07cf0301010648656164657201ff840001050105507562444801ff86",
       "1dfe07cf0301010648656164657201ff840001010105507562444801ff86"},
  };
  const PDU first = testutil::MakePDU(1, Bytes(18, 0x11));
  const PDU second = testutil::MakePDU(2, Bytes(3, 0x22));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Source src(join({wire(first), FromHex(c.announces_more), wire(second)}));
      PDUReader r(src);
      EXPECT_EQ(receiveAll(r), (std::vector<std::string>{mu::Hex(first.Body),
                                                         "stream: list length exceeds input"}));
    }
    {
      Source src(join({wire(first), FromHex(c.announces_held), wire(second)}));
      PDUReader r(src);
      EXPECT_EQ(receiveAll(r),
                (std::vector<std::string>{mu::Hex(first.Body), mu::Hex(second.Body), "EOF"}));
    }
  }
}

// Hesitant is a source that never waits: every other read finds nothing yet.
class Hesitant : public mu::ByteSource {
 public:
  explicit Hesitant(mu::ByteSource& src) : src_(src) {}
  mu::Result<size_t> Read(std::span<uint8_t> buf) override {
    if ((hesitate_ = !hesitate_)) {
      return {kNothingYet, {}};
    }
    return src_.Read(buf);
  }

 private:
  mu::ByteSource& src_;
  bool hesitate_ = false;
};

// TryNext works on buffered bytes only and says kMore until the byte that
// settles the outcome has been filled in; Fill reads once, and a read that
// finds nothing yet changes nothing. Whatever the outcome, a failure comes
// with no PDU, and it stays: later calls return it again and read nothing
// more.
TEST(PDUReaderTest, TryNextAndFillAnswerAtTheSettlingByte) {
  const PDU pdu = testutil::MakePDU(7, Bytes(18, 0x77));
  const Bytes one = wire(pdu);
  const Bytes short_value = wire(testutil::MakePDU(7, {}));
  // The PDU's value cut to 31 bytes: its count 23 and its length 1f.
  Bytes too_short = FromHex("097f050102ff82000000 23ff80001f");
  too_short.insert(too_short.end(), 31, 0x55);
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<size_t> fail_after;
    std::vector<std::string> want;  // the outcomes in order
    size_t settled_at;              // bytes delivered at the last outcome
  };
  const Case cases[] = {
      {"TwoPDUsThenTheEnd",
       join({one, one}),
       std::nullopt,
       {mu::Hex(pdu.Body), mu::Hex(pdu.Body), "EOF"},
       2 * one.size()},
      {"EmptyBody", short_value, std::nullopt, {"", "EOF"}, short_value.size()},
      {"CutInsideThePDU",
       Bytes(one.begin(), one.end() - 1),
       std::nullopt,
       {"unexpected EOF"},
       one.size() - 1},
      {"ValueTooShortForAHeader",
       too_short,
       std::nullopt,
       {"gob decode pdu: data len (31) < public key size (32)"},
       too_short.size()},
      {"ReadErrorAfterOnePDU",
       join({one, one}),
       one.size() + 5,
       {mu::Hex(pdu.Body), kReset},
       one.size() + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.stream);
    src.Chunk(1);
    if (c.fail_after) {
      src.FailAfter(*c.fail_after, kReset);
    }
    Hesitant hesitant(src);
    PDUReader r(hesitant);
    std::vector<std::string> got;
    std::string failure;
    while (failure.empty() && (got.empty() || got.back() != "EOF")) {
      const size_t before = src.delivered();
      PDU out;
      auto [progress, err] = r.TryNext(out);
      ASSERT_EQ(src.delivered(), before) << "TryNext read by itself";
      if (!err.ok()) {
        EXPECT_EQ(progress, mu::Progress::kFailed);
        failure = err.text();
      } else if (progress == mu::Progress::kDone) {
        got.push_back(mu::Hex(out.Body));
      } else if (progress == mu::Progress::kEnd) {
        got.push_back("EOF");
      } else {
        ASSERT_EQ(progress, mu::Progress::kMore);
        if (Error fill_err = r.Fill(); !fill_err.ok()) {
          failure = fill_err.text();
        }
        ASSERT_LE(src.delivered(), before + 1);
      }
    }
    EXPECT_EQ(src.delivered(), c.settled_at);
    if (!failure.empty()) {
      got.push_back(failure);
      // The failure stays, and nothing more is read.
      PDU out;
      auto [progress, err] = r.TryNext(out);
      EXPECT_EQ(err.text(), failure);
      EXPECT_EQ(progress, mu::Progress::kFailed);
      EXPECT_EQ(r.Fill().text(), failure);
      auto [next, next_err] = r.Next();
      EXPECT_EQ(next_err.text(), failure);
      EXPECT_FALSE(next.has_value());
      EXPECT_EQ(src.delivered(), c.settled_at);
    } else {
      // After the end, the end again, and no read.
      PDU out;
      EXPECT_EQ(r.TryNext(out).value, mu::Progress::kEnd);
      EXPECT_TRUE(r.Fill().ok());
      EXPECT_EQ(receiveAll(r), std::vector<std::string>{"EOF"});
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kelv
