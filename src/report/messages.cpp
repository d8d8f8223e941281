#include "report/messages.h"

#include <algorithm>
#include <map>

#include "resources/version.h"

namespace tavrel {
namespace {

const std::map<int, std::string>& Table() {
  // Trailing spaces are part of the texts that a path or an error description follows.
  static const std::map<int, std::string> table = {
      {100, "Tavrel"},
      {101, "keeps one database file healthy"},
      {102, "Repairing Database..."},
      {103, "Compacting to: "},
      {104, "Copying back to: "},
      {105, "Tavrel finished successfully, exiting ..."},
      {106, "ERROR "},
      {107, "ERROR: Access-File doesn't exist! Check Filename."},
      {108, "Error parsing Commandline : "},
      {109, "Deleting File : "},
      {110, "Access-File :"},
      {111, "Status :"},
      {112, ": /Compact only"},
      {113, ": /Repair only"},
      {114, ": /Log Tavrel.Log"},
      {115, ": /Password provided"},
      {116, ": /Tempfile kept"},
      {120, "USAGE: Tavrel <access-file> [/C] [/R] [/N]oGUI [/P]assword <password>"},
      {121, "/C Compactonly - Only Compact, No Repair"},
      {122, "/R Repaironly  - Only Repair, No Compact"},
      {123, "/N NoGUI - Don't show any GUI Window"},
      {124, "/L Log output to Tavrel.log"},
      {125, "/P <password> Provide a Database Password"},
      {126, "/T DON'T DELETE the created TEMP-File"},
      {127, "Please keep in mind that you cannot use /C and /R at the same time !"},
      {128, "Thanks for trying Tavrel..."},
      {129, "Compacted copy kept: "},
      {130, "Damaged original kept: "},
      {131, "Interrupted, database unchanged"},
      {132, "Interrupted, database compacted"},
      {133, "Not enough room in: "},
      {134, "No temporary file could be made in: "},
      {135, "Left behind: "},
  };
  return table;
}

}  // namespace

std::string MessageText(int number) {
  const auto& table = Table();
  const auto it = table.find(number);
  return it == table.end() ? std::string() : it->second;
}

std::string WindowTitle() {
  return MessageText(kMsgProgramName) + " " + std::to_string(version::kMajor) + "." +
         std::to_string(version::kMinor) + " - " + MessageText(kMsgAttribution);
}

std::string HelpText() {
  std::string text = UsageText();
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text + "\n";
}

std::string VersionText(const std::string& libraries) {
  return std::string("tavrel ") + version::kVersion + "\n" + libraries;
}

std::string UsageText() {
  std::string text;
  for (int n = kMsgUsageFirst; n <= kMsgUsageLast; ++n) {
    text += MessageText(n);
    if (n == 126 || n == 127) {
      text += "\r\r";
    } else if (n != kMsgUsageLast) {
      text += '\r';
    }
  }
  return text;
}

}  // namespace tavrel
