// A password, and the texts made from it, held so that no copy of it stays in memory once it is
// done with: a core dump or a look at the process's memory later finds zeros where it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// Overwrites every byte `text` holds room for (explicit_bzero, which no optimizer drops) and
// empties it. Raises nothing.
void Wipe(std::string& text);

// A text whose bytes are wiped when it goes, is assigned anew or is moved from. It reads as a
// const std::string wherever one is wanted.
class Secret {
 public:
  Secret() = default;
  // Takes the bytes of `text` and wipes `text`.
  Secret(std::string&& text);  // NOLINT(google-explicit-constructor): a password moves in
  // A copy of `text`, which stays as it is (the caller wipes it).
  explicit Secret(const std::string& text) : text_(text) {}
  Secret(const Secret& other) : text_(other.text_) {}
  // Copies, then wipes `other` (a move would leave a short text in its own buffer): may allocate.
  Secret(Secret&& other);
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other);
  Secret& operator=(std::string&& text);
  ~Secret() { Wipe(text_); }

  // Returns `prefix` followed by `secret`, made in one buffer of its final size: no growth leaves
  // a copy behind in freed memory.
  static Secret Joined(std::string_view prefix, const std::string& secret);

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  const char* data() const { return text_.data(); }
  bool operator==(const Secret& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

}  // namespace tavrel
