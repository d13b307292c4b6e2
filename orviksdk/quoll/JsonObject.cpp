/*
 * Parses one flat JSON object with a recursive-descent Parser that moves pos_ through a
 * string_view. object() reads name/value pairs, and member() chooses by the value's first
 * character between string(), skipNested() and a bare token. ParseJsonObject writes to out only
 * when the whole text parses.
 */
#include "orviksdk/quoll/JsonObject.h"

#include <cctype>
#include <cstdint>

namespace ovk::quoll {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool object(JsonObject* out) {
    blank();
    if (!take('{')) return false;
    blank();
    // An empty object is accepted; end() then allows only whitespace after the brace.
    if (take('}')) return end();
    for (;;) {
      std::string name;
      std::string value;
      blank();
      if (!string(&name)) return false;
      blank();
      if (!take(':')) return false;
      blank();
      bool kept = false;
      if (!member(&value, &kept)) return false;
      // If a name repeats, the later value replaces the earlier one.
      if (kept) (*out)[name] = std::move(value);
      blank();
      if (take('}')) return end();
      // A comma followed by '}' fails, because the loop then requires a quoted name.
      if (!take(',')) return false;
    }
  }

 private:
  bool end() {
    blank();
    return pos_ == text_.size();
  }

  void blank() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool member(std::string* value, bool* kept) {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '"') {
      *kept = true;
      return string(value);
    }
    if (c == '{' || c == '[') {
      *kept = false;
      return skipNested();
    }
    // Numbers, true, false and null are kept as written: the run of letters, digits, '-', '+' and
    // '.', for example 1e-5, with its form not checked.
    size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '-' || text_[pos_] == '+' ||
                                   text_[pos_] == '.')) {
      ++pos_;
    }
    // An empty run fails, for example a ',' or '}' right after the colon.
    if (pos_ == start) return false;
    *value = std::string(text_.substr(start, pos_ - start));
    *kept = true;
    return true;
  }

  // Skips a nested object or array, strings within it included.
  bool skipNested() {
    // The opening bracket makes depth 1, and the matching close returns; for {"a":[1]} depth goes
    // 1, 2, 1, 0.
    int depth = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Strings are consumed by string(), so brackets and quotes inside them do not change depth.
      if (c == '"') {
        std::string ignored;
        if (!string(&ignored)) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    // The text ended before the nesting closed.
    return false;
  }

  bool hex4(uint32_t* out) {
    if (pos_ + 4 > text_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      // Each hex digit fills the next four bits; "00e9" yields 0xE9.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    *out = v;
    return true;
  }

  static void appendUtf8(uint32_t cp, std::string* out) {
    // For example, U+00E9 takes the two-byte branch: 0xC0|0x03 gives 0xC3, and 0x80|0x29 gives
    // 0xA9.
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string* out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          appendUtf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool ParseJsonObject(std::string_view text, JsonObject* out) {
  // The result is built in a local, so *out is left unchanged on failure.
  JsonObject parsed;
  if (!Parser(text).object(&parsed)) return false;
  *out = std::move(parsed);
  return true;
}

}  // namespace ovk::quoll
