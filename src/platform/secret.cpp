#include "platform/secret.h"

#include <string.h>

namespace tavrel {

void Wipe(std::string& text) {
  // The whole buffer: bytes past the end may be left from a longer text it held before.
  explicit_bzero(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(std::string&& text) : text_(text) { Wipe(text); }

// A move would leave a short text's bytes in the other's own buffer: copied, then wiped there.
Secret::Secret(Secret&& other) : text_(other.text_) { Wipe(other.text_); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) {
  if (this != &other) {
    Wipe(text_);
    text_ = other.text_;
    Wipe(other.text_);
  }
  return *this;
}

Secret& Secret::operator=(std::string&& text) {
  Wipe(text_);
  text_ = text;
  Wipe(text);
  return *this;
}

Secret Secret::Joined(std::string_view prefix, const std::string& secret) {
  Secret joined;
  joined.text_.reserve(prefix.size() + secret.size());
  joined.text_.append(prefix).append(secret);
  return joined;
}

}  // namespace tavrel
