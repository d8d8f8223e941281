// The whole job in-process with the real window on Qt's offscreen platform, on the engine seam.
#include <gtest/gtest.h>

#include "job/job.h"
#include "tests/qt_test_support.h"
#include "tests/test_support.h"
#include "ui/qt_user_interface.h"

namespace tavrel {
namespace {

using testing::ScopedTempDir;

class JobWindowTest : public ::testing::Test {
 protected:
  JobWindowTest() : tmpdir_("TMPDIR", temp_.path()) {
    testing::TestApplication();
    services_.end_program = [this](int status) { ended_with_.push_back(status); };
  }

  ScopedTempDir folder_;
  ScopedTempDir temp_;
  testing::ScopedEnv tmpdir_;
  QtUserInterface ui_{"tavrel"};
  testing::FakeEngine engine_;
  JobServices services_{ui_, engine_, folder_.path(), {}};
  std::vector<int> ended_with_;
};

TEST_F(JobWindowTest, AfterSuccessTheWindowClosesItself) {
  const std::string db = folder_ / "app.db";
  testing::MakeDatabase(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  EXPECT_EQ(Main(db, services_), 0);
  ASSERT_NE(ui_.window(), nullptr);
  EXPECT_FALSE(ui_.window()->isVisible());
  EXPECT_EQ(ui_.window()->tvStatus->text().toStdString(),
            "Tavrel finished successfully, exiting ...");
  EXPECT_EQ(ended_with_, std::vector<int>{0});
}

TEST_F(JobWindowTest, AfterFailureCloseIsEnabledAndTheWindowWaits) {
  EXPECT_EQ(Main(folder_ / "missing.db", services_), 1);
  ASSERT_NE(ui_.window(), nullptr);
  EXPECT_TRUE(ui_.window()->isVisible());
  EXPECT_TRUE(ui_.window()->tvClose->isEnabled());
  EXPECT_EQ(ui_.window()->tvStatus->text().toStdString(),
            "ERROR: Access-File doesn't exist! Check Filename.");
  EXPECT_TRUE(ended_with_.empty());
  ui_.window()->tvClose->click();
  EXPECT_EQ(ended_with_, std::vector<int>{1});
  EXPECT_FALSE(ui_.window()->isVisible());
}

}  // namespace
}  // namespace tavrel
