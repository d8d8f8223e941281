// UTF-8 text as code points. Linux paths need not be valid UTF-8: a byte that is not part of a
// valid sequence becomes U+DC00 + byte (U+DC80..U+DCFF), and encoding turns it back into that byte.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

inline bool IsEscapedByte(char32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

std::u32string DecodeUtf8(std::string_view in);
std::string EncodeUtf8(const std::u32string& in);

}  // namespace tavrel
