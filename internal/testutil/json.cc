/*
 * Turns JSON text into a tree of Json values by recursive descent and looks up members in it.
 * ParseJson runs one Parser over the input: value reads the construct at pos_, calling itself for
 * array items and member values, and Document then checks that only white space is left. Failure
 * is shared state: fail clears ok_, after which more and eat return false, so the loops end and
 * the first message survives to Document. The tree owns copies of its texts, while the parser only
 * views the input.
 */
#include "internal/testutil/json.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace testutil {

namespace {

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  mu::Result<Json> Document() {
    Json v = value();
    space();
    if (ok_ && pos_ != in_.size()) {
      fail("text after the value");
    }
    if (!ok_) {
      return {{}, mu::Error::New(error_)};
    }
    return {std::move(v), {}};
  }

 private:
  // fail records the first error only: later ones follow from it.
  void fail(const char* what) {
    if (ok_) {
      ok_ = false;
      error_ = "json: " + std::string(what) + " at offset " + std::to_string(pos_);
    }
  }
  bool more() const { return ok_ && pos_ < in_.size(); }
  void space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // White space is skipped before the comparison, so an error from expect gives the offset past
  // it: for {"a" 1} that is 5, the place of the 1.
  bool eat(char c) {
    space();
    if (more() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) {
      fail((std::string("expected '") + c + "'").c_str());
    }
  }
  // word neither skips space nor checks what follows, so "nullx" reads as null and the x is left
  // for the caller to refuse.
  bool word(std::string_view w) {
    if (in_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }
  void digits() {
    if (!more() || !isdigit(in_[pos_])) {
      fail("expected a digit");
      return;
    }
    while (more() && isdigit(in_[pos_])) {
      ++pos_;
    }
  }
  static bool isdigit(char c) { return c >= '0' && c <= '9'; }

  // hex4 reads the four digits of a \u escape.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = pos_ < in_.size() ? in_[pos_] : '\0';
      int d = -1;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      }
      if (d < 0) {
        fail("bad \\u escape");
        return 0;
      }
      // Each digit shifts the earlier ones up by four bits: 2, 0, a, c give 0x20ac.
      v = v << 4 | static_cast<uint32_t>(d);
      ++pos_;
    }
    return v;
  }
  // appendUTF8 picks one to four bytes by the size of cp: the lead byte takes the top bits and the
  // others six bits each. 0xe9 is split into 3 and 0x29 and gives c3 a9. The caller must have
  // ruled out surrogates.
  static void appendUTF8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xc0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xe0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      s.push_back(static_cast<char>(0xf0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  std::string string() {
    std::string s;
    expect('"');
    while (more() && in_[pos_] != '"') {
      const char c = in_[pos_++];
      if (static_cast<unsigned char>(c) < 0x20) {
        // The step back makes the offset name the control character itself.
        --pos_;
        fail("control character in string");
        return s;
      }
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      const char e = pos_ < in_.size() ? in_[pos_++] : '\0';
      switch (e) {
        case '"':
        case '\\':
        case '/':
          s.push_back(e);
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = hex4();
          // A high surrogate joins the low one that must follow it.
          if (ok_ && cp >= 0xd800 && cp < 0xdc00) {
            if (!word("\\u")) {
              fail("lone surrogate");
              return s;
            }
            const uint32_t low = hex4();
            if (ok_ && (low < 0xdc00 || low >= 0xe000)) {
              fail("lone surrogate");
            }
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else if (ok_ && cp >= 0xdc00 && cp < 0xe000) {
            fail("lone surrogate");
          }
          if (!ok_) {
            return s;
          }
          appendUTF8(s, cp);
          break;
        }
        default:
          --pos_;
          fail("bad escape");
          return s;
      }
    }
    // This must come before expect, whose own message would otherwise be the first one recorded.
    if (ok_ && pos_ == in_.size()) {
      fail("unterminated string");
    }
    expect('"');
    return s;
  }

  Json value() {
    Json v;
    space();
    if (!more()) {
      fail("expected a value");
      return v;
    }
    const char c = in_[pos_];
    if (c == '{') {
      v.kind = Json::Kind::kObject;
      ++pos_;
      if (eat('}')) {
        return v;
      }
      // A comma commits the loop to another member, so {"a": 1,} fails at the closing brace for
      // want of a quote.
      do {
        space();
        std::string key = string();
        expect(':');
        if (!ok_) {
          return v;
        }
        // Members are appended without a check for duplicates; Find gives the first.
        v.fields.emplace_back(std::move(key), value());
      } while (ok_ && eat(','));
      expect('}');
    } else if (c == '[') {
      v.kind = Json::Kind::kArray;
      ++pos_;
      if (eat(']')) {
        return v;
      }
      do {
        v.items.push_back(value());
      } while (ok_ && eat(','));
      expect(']');
    } else if (c == '"') {
      v.kind = Json::Kind::kString;
      v.text = string();
    } else if (word("true")) {
      v.kind = Json::Kind::kBool;
      v.boolean = true;
    } else if (word("false")) {
      v.kind = Json::Kind::kBool;
    } else if (word("null")) {
      v.kind = Json::Kind::kNull;
    } else if (c == '-' || isdigit(c)) {
      // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
      v.kind = Json::Kind::kNumber;
      const size_t start = pos_;
      if (in_[pos_] == '-') {
        ++pos_;
      }
      // A leading zero stands alone: of "01" only the 0 is read, and Document refuses the 1.
      if (more() && in_[pos_] == '0') {
        ++pos_;
      } else {
        digits();
      }
      if (more() && in_[pos_] == '.') {
        ++pos_;
        digits();
      }
      if (more() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        if (more() && (in_[pos_] == '+' || in_[pos_] == '-')) {
          ++pos_;
        }
        digits();
      }
      v.text = std::string(in_.substr(start, pos_ - start));
    } else {
      fail("expected a value");
    }
    return v;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::string error_;
};

}  // namespace

// The parser gives fields only to objects, so a lookup in another kind finds nothing. The pointer
// leads into this Json and lasts no longer than it.
const Json* Json::Find(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

const Json& Json::operator[](std::string_view key) const {
  if (const Json* v = Find(key)) {
    return *v;
  }
  ADD_FAILURE() << "missing field " << key;
  // Being static, the null can be returned by reference, and a chain such as v["a"]["b"] goes on
  // from it, with one more failure for each further missing name.
  static const Json null;
  return null;
}

mu::Result<Json> ParseJson(std::string_view in) { return Parser(in).Document(); }

}  // namespace testutil
