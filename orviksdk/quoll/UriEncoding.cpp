/*
 * Percent-encodes byte by byte. Unreserved characters, and "/" when keepSlash is set, pass
 * through; every other byte becomes "%" and two uppercase hex digits. For example, "a b/é" without
 * keepSlash gives "a%20b%2F%C3%A9".
 */
#include "orviksdk/quoll/UriEncoding.h"

namespace ovk::quoll {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    // Read as unsigned so that bytes of 0x80 and above give high nibbles 8 to 15, never a negative
    // index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace ovk::quoll
