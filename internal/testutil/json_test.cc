/*
 * Checks the JSON reader from both sides: the tree built from good documents, and the exact
 * message and byte offset given for bad ones. Tables of documents drive much of it, with a trace
 * that names the failing row.
 */
#include "internal/testutil/json.h"

#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testutil {
namespace {

// parse records a failure but does not stop the test, so after a bad document the caller goes on
// with the null value that came with the error.
Json parse(std::string_view doc) {
  auto [v, err] = ParseJson(doc);
  EXPECT_TRUE(err.ok()) << err.text();
  return v;
}

TEST(JsonTest, ReadsWhatTheVectorsUse) {
  // In the raw string \" stays two characters, so the reader, not the C++ compiler, has to undo
  // the escape.
  const Json v = parse(R"( {"a": [true, false, null, -1.5e3], "b": {"c": "x\"y"}, "d": []} )");
  ASSERT_EQ(v.kind, Json::Kind::kObject);
  ASSERT_EQ(v.fields.size(), 3u);
  EXPECT_EQ(v.fields[0].first, "a");
  EXPECT_EQ(v.fields[2].first, "d");
  ASSERT_EQ(v["a"].items.size(), 4u);
  EXPECT_EQ(v["a"].items[0].kind, Json::Kind::kBool);
  EXPECT_TRUE(v["a"].items[0].boolean);
  EXPECT_EQ(v["a"].items[1].kind, Json::Kind::kBool);
  EXPECT_FALSE(v["a"].items[1].boolean);
  EXPECT_EQ(v["a"].items[2].kind, Json::Kind::kNull);
  EXPECT_EQ(v["a"].items[3].kind, Json::Kind::kNumber);
  EXPECT_EQ(v["a"].items[3].text, "-1.5e3");
  EXPECT_EQ(v["b"]["c"].kind, Json::Kind::kString);
  EXPECT_EQ(v["b"]["c"].text, "x\"y");
  EXPECT_EQ(v["d"].kind, Json::Kind::kArray);
  EXPECT_TRUE(v["d"].items.empty());
  EXPECT_EQ(parse("{}").kind, Json::Kind::kObject);
  EXPECT_EQ(parse("\n[ ]\n").kind, Json::Kind::kArray);
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    const char* doc;
    std::string want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/")", "\"\\/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude42")", "\xf0\x9f\x99\x82"},
      {"\"h\xc3\xa9llo\"", "h\xc3\xa9llo"},  // UTF-8 passes unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const Json v = parse(c.doc);
    EXPECT_EQ(v.kind, Json::Kind::kString);
    EXPECT_EQ(v.text, c.want);
  }
}

TEST(JsonTest, NumbersKeepTheirText) {
  // 1234567890123456789012 is beyond 64-bit integers, and -0 and 12.5E+3 could lose their spelling
  // if they were converted to a number.
  for (const char* n : {"0", "-0", "7", "1234567890123456789012", "12.5E+3", "0.25", "1e-9"}) {
    SCOPED_TRACE(n);
    const Json v = parse(n);
    EXPECT_EQ(v.kind, Json::Kind::kNumber);
    EXPECT_EQ(v.text, n);
  }
}

TEST(JsonTest, MalformedDocumentsFail) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"", "json: expected a value at offset 0"},
      {"  ", "json: expected a value at offset 2"},
      {R"({"a": [1, 2})", "json: expected ']' at offset 11"},
      {"[1,]", "json: expected a value at offset 3"},
      {R"({"a": 1,})", "json: expected '\"' at offset 8"},
      {R"({"a" 1})", "json: expected ':' at offset 5"},
      {R"({a: 1})", "json: expected '\"' at offset 1"},
      {R"("abc)", "json: unterminated string at offset 4"},
      {"\"a\nb\"", "json: control character in string at offset 2"},
      {R"("\x")", "json: bad escape at offset 2"},
      {R"("\u12g4")", "json: bad \\u escape at offset 5"},
      {R"("\ud800")", "json: lone surrogate at offset 7"},
      {R"("\udc00")", "json: lone surrogate at offset 7"},
      {"tru", "json: expected a value at offset 0"},
      {"01", "json: text after the value at offset 1"},
      {"1.", "json: expected a digit at offset 2"},
      {"-", "json: expected a digit at offset 1"},
      {"1e", "json: expected a digit at offset 2"},
      {"+1", "json: expected a value at offset 0"},
      {"[1] x", "json: text after the value at offset 4"},
      {"{} {}", "json: text after the value at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto [v, err] = ParseJson(c.doc);
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(JsonTest, MemberLookup) {
  const Json v = parse(R"({"k": "v", "n": null})");
  ASSERT_NE(v.Find("k"), nullptr);
  EXPECT_EQ(v.Find("k")->text, "v");
  // A member that holds null is found, unlike a missing one, though operator[] gives kind kNull
  // for both.
  ASSERT_NE(v.Find("n"), nullptr);
  EXPECT_EQ(v.Find("n")->kind, Json::Kind::kNull);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(v["missing"].kind, Json::Kind::kNull), "missing field missing");
  // v["k"] is a string and has no members, so the lookup fails just once, for "deeper".
  EXPECT_NONFATAL_FAILURE(v["k"]["deeper"], "missing field deeper");
}

}  // namespace
}  // namespace testutil
