/*
 * Both boxes share one path: CRs become line feeds, the text goes to standard error, and the call
 * returns without waiting for anyone.
 */
#include "report/message_boxes.h"

#include <algorithm>
#include <cstdio>

namespace tavrel {

std::string CrToLineEnds(std::string text) {
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text;
}

void StderrMessageBoxes::ShowUsageBox(const std::string& text) {
  std::fprintf(stderr, "%s\n", CrToLineEnds(text).c_str());
}

void StderrMessageBoxes::ShowParseErrorBox(const std::string& text) {
  std::fprintf(stderr, "%s\n", CrToLineEnds(text).c_str());
}

}  // namespace tavrel
