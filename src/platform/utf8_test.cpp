#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

// A byte outside a valid sequence, as the decoder keeps it.
char32_t Escaped(unsigned char byte) { return 0xDC00 + byte; }

TEST(Utf8Test, DecodesValidSequencesAndKeepsEveryOtherByteAsItself) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string code_points;
  } cases[] = {
      {"ASCII", "db/a.sqlite", U"db/a.sqlite"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E",
       U"\u00E9\u20AC\U0001D11E"},
      // Overlong forms of "/" must not turn into a path separator.
      {"overlong slash, two bytes", "\xC0\xAF", {Escaped(0xC0), Escaped(0xAF)}},
      {"overlong slash, three bytes",
       "\xE0\x80\xAF",
       {Escaped(0xE0), Escaped(0x80), Escaped(0xAF)}},
      {"overlong slash, four bytes",
       "\xF0\x80\x80\xAF",
       {Escaped(0xF0), Escaped(0x80), Escaped(0x80), Escaped(0xAF)}},
      {"a surrogate", "\xED\xA0\x80", {Escaped(0xED), Escaped(0xA0), Escaped(0x80)}},
      {"past U+10FFFF",
       "\xF4\x90\x80\x80",
       {Escaped(0xF4), Escaped(0x90), Escaped(0x80), Escaped(0x80)}},
      {"cut short", "a\xE2\x82", {U'a', Escaped(0xE2), Escaped(0x82)}},
      {"a lone continuation byte", "\x80z", {Escaped(0x80), U'z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUtf8(c.bytes), c.code_points);
    // Whatever the bytes, they come back as they were: a Linux path need not be UTF-8.
    EXPECT_EQ(EncodeUtf8(DecodeUtf8(c.bytes)), c.bytes);
  }
}

}  // namespace
}  // namespace tavrel
