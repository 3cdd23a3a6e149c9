// Reloads run the whole load-and-commit, which drives host tools: they run
// in the sandbox only.
#include "corvatel/startup/loader.h"

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/system/status.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(data_.path());
    settings_.SetLogDir(log_.path());
  }
  void TearDown() override {
    // A reload still running would write the shared status after it is put back, and would use the
    // temporary folders while they are removed.
    WaitForReload();
    PanelStatus.SetStatus("Loading...");
  }
  int LoadsLogged() {
    auto text = ReadWholeFile(log_ / "corvatel.log");
    int n = 0;
    for (const auto& line : SplitString(text ? *text : "", '\n')) {
      // Compares the end of the line because a time stamp comes first. The message is written once
      // per load, and a missing log counts as 0.
      if (line.ends_with("INFO: Loading all configuration...")) ++n;
    }
    return n;
  }
  testing::TempDir data_, log_;
  testing::ScopedSettings settings_;
};

TEST_F(ReloadTest, RefusedUntilTheStatusIsOK) {
  PanelStatus.SetStatus("Loading (Networks read)");
  EXPECT_EQ(Said(Reload()), "CORVATEL status not OK");
  EXPECT_EQ(LoadsLogged(), 0);
}

TEST_F(ReloadTest, OnlyOneOfTwoQuickRequestsRuns) {
  PanelStatus.SetStatus(kStatusOK);
  EXPECT_EQ(Said(Reload()), "success");
  std::string second = Said(Reload());
  // Which refusal comes back depends on how far the first reload has got when the second request
  // arrives. The count of 1 below proves that the second did not run in either case.
  EXPECT_TRUE(second == "Reload already in progress" || second == "CORVATEL status not OK")
      << second;
  WaitForReload();
  EXPECT_EQ(LoadsLogged(), 1);
  EXPECT_EQ(PanelStatus.Status(), kStatusOK);
  // Once it has ended, the next request runs again.
  EXPECT_EQ(Said(Reload()), "success");
  WaitForReload();
  EXPECT_EQ(LoadsLogged(), 2);
}

TEST_F(ReloadTest, StopRequestEndsTheLoadBeforeTheNextRow) {
  PanelStatus.SetStatus("Loading...");
  std::stop_source stop;
  // Requested before the load starts, so the outcome does not depend on timing: the status set
  // above must not reach OK.
  stop.request_stop();
  loadAndCommit(stop.get_token());
  EXPECT_NE(PanelStatus.Status(), kStatusOK);
}

}  // namespace
}  // namespace corvatel
