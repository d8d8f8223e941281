/*
 * Turns bytes into code points and back without loss, whatever the bytes are. The decoder takes a
 * length from the lead byte, gathers the continuation bytes and checks the result; on failure it
 * escapes one byte into the low surrogate range, which the encoder tests for before it picks a
 * length.
 */
#include "platform/utf8.h"

namespace tavrel {

std::u32string DecodeUtf8(std::string_view in) {
  std::u32string out;
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= in.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len: C0 AF gives 0x2F, below 0x80,
    // so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out += cp;
      i += len;
    } else {
      out += static_cast<char32_t>(0xDC00 + b);
      // Moving on by one byte lets the rest of a failed sequence be judged afresh.
      ++i;
    }
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& in) {
  std::string out;
  for (char32_t cp : in) {
    if (IsEscapedByte(cp)) {
      out += static_cast<char>(cp - 0xDC00);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace tavrel
