/*
 * Every fixed text is looked up by number in one constant map, and the longer texts are put
 * together from those lookups. The usage text is built with CRs, as the boxes take it, and the
 * help text is the same string converted for a terminal. The window title and the version text add
 * the numbers of the version header to it.
 */
#include "report/messages.h"

#include <algorithm>
#include <map>

#include "resources/version.h"

namespace tavrel {
namespace {

// Built on the first call and shared by later ones, so no other static object can meet it before
// it is filled.
const std::map<Message, std::string>& Table() {
  // Trailing spaces are part of the texts that a path or an error description follows.
  static const std::map<Message, std::string> table = {
      {kMsgProgramName, "Tavrel"},
      {kMsgAttribution, "keeps one database file healthy"},
      {kMsgRepairing, "Repairing Database..."},
      {kMsgCompactingTo, "Compacting to: "},
      {kMsgCopyingBackTo, "Copying back to: "},
      {kMsgFinished, "Tavrel finished successfully, exiting ..."},
      {kMsgError, "ERROR "},
      {kMsgFileMissing, "ERROR: Access-File doesn't exist! Check Filename."},
      {kMsgParseError, "Error parsing Commandline : "},
      {kMsgDeletingFile, "Deleting File : "},
      {kMsgLabelFile, "Access-File :"},
      {kMsgLabelStatus, "Status :"},
      {kMsgCheckCompact, ": /Compact only"},
      {kMsgCheckRepair, ": /Repair only"},
      {kMsgCheckLog, ": /Log Tavrel.Log"},
      {kMsgCheckPassword, ": /Password provided"},
      {kMsgCheckKeepTemp, ": /Tempfile kept"},
      {kMsgUsageFirst, "USAGE: Tavrel <access-file> [/C] [/R] [/N]oGUI [/P]assword <password>"},
      {kMsgUsageCompactOnly, "/C Compactonly - Only Compact, No Repair"},
      {kMsgUsageRepairOnly, "/R Repaironly  - Only Repair, No Compact"},
      {kMsgUsageNoGui, "/N NoGUI - Don't show any GUI Window"},
      {kMsgUsageLog, "/L Log output to Tavrel.log"},
      {kMsgUsagePassword, "/P <password> Provide a Database Password"},
      {kMsgUsageKeepTemp, "/T DON'T DELETE the created TEMP-File"},
      {kMsgUsageNotBoth, "Please keep in mind that you cannot use /C and /R at the same time !"},
      {kMsgUsageLast, "Thanks for trying Tavrel..."},
      {kMsgCompactedCopyKept, "Compacted copy kept: "},
      {kMsgDamagedOriginalKept, "Damaged original kept: "},
      {kMsgInterruptedUnchanged, "Interrupted, database unchanged"},
      {kMsgInterruptedCompacted, "Interrupted, database compacted"},
      {kMsgNotEnoughRoom, "Not enough room in: "},
      {kMsgNoTempFile, "No temporary file could be made in: "},
      {kMsgNothingToDo, "Nothing to do, the file is empty: "},
      {kMsgLeftBehind, "Left behind: "},
      {kMsgCompactionSkipped, "Compaction skipped, it would gain "},
      {kMsgMinGainUnusable,
       "TAVREL_MIN_GAIN is not a percentage from 0 to 100, the default 2 is used: "},
  };
  return table;
}

}  // namespace

std::string MessageText(int number) {
  const auto& table = Table();
  // The enum has int as its fixed underlying type, so the cast is valid for any number; 117, for
  // instance, is simply not found and gives an empty string.
  const auto it = table.find(static_cast<Message>(number));
  return it == table.end() ? std::string() : it->second;
}

std::string WindowTitle() {
  return MessageText(kMsgProgramName) + " " + std::to_string(version::kMajor) + "." +
         std::to_string(version::kMinor) + " - " + MessageText(kMsgAttribution);
}

std::string HelpText() {
  std::string text = UsageText();
  // A double CR turns into a blank line here. The last usage line carries no CR, so its line end
  // is added separately below.
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text + "\n";
}

std::string VersionText(const std::string& libraries) {
  // The libraries are appended as they come, so the caller supplies the line ends between and
  // after them.
  return std::string("tavrel ") + version::kVersion + "\n" + libraries;
}

std::string UsageText() {
  std::string text;
  // Walks the numbers 120 to 128 in order, so the usage enumerators must stay contiguous and in
  // display order: a number without a text would still add a line end.
  for (int n = kMsgUsageFirst; n <= kMsgUsageLast; ++n) {
    text += MessageText(n);
    // These literals stand for the /T line and the warning after it; renumbering the enum means
    // changing them too, or the blank lines move.
    if (n == 126 || n == 127) {
      text += "\r\r";
    } else if (n != kMsgUsageLast) {
      text += '\r';
    }
  }
  return text;
}

}  // namespace tavrel
