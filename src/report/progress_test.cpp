#include "report/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace tavrel {
namespace {

class RecordingSink : public ProgressSink {
 public:
  void ShowProgress(int64_t done, int64_t total) override { reports.emplace_back(done, total); }
  std::vector<std::pair<int64_t, int64_t>> reports;
};

using Reports = std::vector<std::pair<int64_t, int64_t>>;

TEST(ProgressTest, ReportsReachTheScopesSinkAFewTimesASecondAndOnlyOnItsThread) {
  RecordingSink sink;
  ReportProgress(1, 10);  // no scope yet: nowhere
  {
    ProgressScope scope(&sink);
    ReportProgress(2, 10);
    ReportProgress(3, 10);  // too soon after the last
    std::thread([] { ReportProgress(4, 10); }).join();
    std::this_thread::sleep_for(kProgressInterval);
    ReportProgress(5, 10);
  }
  ReportProgress(6, 10);
  EXPECT_EQ(sink.reports, (Reports{{2, 10}, {5, 10}}));
}

TEST(ProgressTest, AnInnerScopeGivesTheOuterOneBack) {
  RecordingSink outer, inner;
  ProgressScope a(&outer);
  {
    ProgressScope b(&inner);
    ReportProgress(1, 2);
  }
  ReportProgress(2, 2);
  EXPECT_EQ(inner.reports, (Reports{{1, 2}}));
  EXPECT_EQ(outer.reports, (Reports{{2, 2}}));
}

TEST(ProgressTest, PartsOfAStepRiseAsOne) {
  RecordingSink sink;
  ProgressScope scope(&sink);
  struct Case {
    const char* name;
    int64_t before, whole, done, total;
    std::pair<int64_t, int64_t> seen;
  } cases[] = {
      {"first part", 0, 300, 50, 100, {50, 300}},
      {"second part", 100, 300, 50, 200, {150, 300}},
      {"still working, no share", 100, 300, 0, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.reports.clear();
    {
      ProgressPart part(c.before, c.whole);
      std::this_thread::sleep_for(kProgressInterval);
      ReportProgress(c.done, c.total);
    }
    EXPECT_EQ(sink.reports, (Reports{c.seen}));
  }
  // Outside a part, reports are the step's own again.
  std::this_thread::sleep_for(kProgressInterval);
  ReportProgress(7, 9);
  EXPECT_EQ(sink.reports.back(), (std::pair<int64_t, int64_t>{7, 9}));
}

TEST(ProgressTest, AStepsEndIsToldAtOnceAndFull) {
  RecordingSink sink;
  ReportProgressDone(10);  // no scope yet: nowhere
  ProgressScope scope(&sink);
  ReportProgress(4, 10);
  // Right after a report, which a plain one would wait for.
  ReportProgressDone(10);
  {
    ProgressPart part(100, 300);
    ReportProgressDone(200);
  }
  // A step that cannot tell its total has no share to end.
  ReportProgressDone(0);
  EXPECT_EQ(sink.reports, (Reports{{4, 10}, {10, 10}, {300, 300}}));
  // The interval starts again from the end's report.
  ReportProgress(1, 2);
  EXPECT_EQ(sink.reports.size(), 3u);
}

}  // namespace
}  // namespace tavrel
