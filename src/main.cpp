#include "job/options.h"
#include "platform/process.h"
#include "report/messages.h"

int main(int argc, char** argv) {
  tavrel::StderrMessageBoxes boxes;
  const auto options =
      tavrel::ParseCommandLine(tavrel::JoinArguments(argc, argv), tavrel::ExecutableFolder(), boxes);
  if (options.UsageError) {
    if (!options.NoGui) boxes.ShowUsageBox(tavrel::UsageText());
    return 2;
  }
  return 0;
}
