// The two message boxes the core asks for. The window toolkit shows real boxes; without a window
// system their texts go to standard error.
#pragma once

#include <string>

namespace tavrel {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows `text` (lines ended by CR) with the information icon; returns when the user has closed
  // it.
  virtual void ShowUsageBox(const std::string& text) = 0;
  // Shows `text` with the critical icon; returns when the user has closed it.
  virtual void ShowParseErrorBox(const std::string& text) = 0;
};

// Returns `text` with every CR turned into a line feed, as a terminal or a box shows lines.
std::string CrToLineEnds(std::string text);

// Writes each box's text to standard error, CRs shown as line ends, followed by a line end.
class StderrMessageBoxes : public MessageBoxes {
 public:
  void ShowUsageBox(const std::string& text) override;
  void ShowParseErrorBox(const std::string& text) override;
};

}  // namespace tavrel
