// The numbered message table and the texts composed from it.
#pragma once

#include <string>

namespace tavrel {

enum Message : int {
  kMsgProgramName = 100,
  kMsgAttribution = 101,
  kMsgRepairing = 102,
  kMsgCompactingTo = 103,
  kMsgCopyingBackTo = 104,
  kMsgFinished = 105,
  kMsgError = 106,
  kMsgFileMissing = 107,
  kMsgParseError = 108,
  kMsgDeletingFile = 109,
  kMsgLabelFile = 110,
  kMsgLabelStatus = 111,
  kMsgCheckCompact = 112,
  kMsgCheckRepair = 113,
  kMsgCheckLog = 114,
  kMsgCheckPassword = 115,
  kMsgCheckKeepTemp = 116,
  kMsgUsageFirst = 120,
  kMsgUsageCompactOnly = 121,
  kMsgUsageRepairOnly = 122,
  kMsgUsageNoGui = 123,
  kMsgUsageLog = 124,
  kMsgUsagePassword = 125,
  kMsgUsageKeepTemp = 126,
  kMsgUsageNotBoth = 127,
  kMsgUsageLast = 128,
  kMsgCompactedCopyKept = 129,
  kMsgDamagedOriginalKept = 130,
  kMsgInterruptedUnchanged = 131,
  kMsgInterruptedCompacted = 132,
  kMsgNotEnoughRoom = 133,
  kMsgNoTempFile = 134,
  kMsgNothingToDo = 135,
  kMsgLeftBehind = 136,
  kMsgCompactionSkipped = 137,
  kMsgMinGainUnusable = 138,
};

// Returns the table's text for `number`; "" for a number the table does not hold.
std::string MessageText(int number);

// Returns the program's name, its major and minor version, " - " and the attribution line.
std::string WindowTitle();

// Returns the usage text: kMsgUsageFirst to kMsgUsageLast, each ended by a single CR,
// kMsgUsageKeepTemp and kMsgUsageNotBoth by two, the last by none.
std::string UsageText();
// Returns the usage text with plain line ends, for a terminal.
std::string HelpText();
// Returns "tavrel <full version>" and a line for each of `libraries` (name and version).
std::string VersionText(const std::string& libraries);

}  // namespace tavrel
