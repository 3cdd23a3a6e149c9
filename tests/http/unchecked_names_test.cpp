// Names from a request's path or body that reach a program or a file name:
// each is checked as the name it stands for before anything runs.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

class UncheckedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("admin", {"*"});
    AddUser({.username = "chief", .groups = {"admin"}});
    chief_ = AddToken("chief");
    StartPanel(panel_, chief_);
  }

  std::string chief_;
  std::optional<RunningPanel> panel_;
};

// `ipsec down ikev2-<name>` would end every session for "*" or "%any",
// and a line break would split the command.
TEST_F(UncheckedNamesTest, AnIkev2SessionIsEndedByAClientNameOnly) {
  const std::string message = "Wrong name (only letters, numbers and '_', '-')";
  for (const char* name : {"a%0D%0Ab", "%2A", "%25any", "%FF", "a.b", "a%20b", "..%2F..%2Fx"}) {
    SCOPED_TRACE(name);
    ApiAnswer answer = Delete(std::string("/ikev2/online/") + name, chief_);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), message);
    EXPECT_EQ(answer.fields(), Json({{"name", message}}));
  }
  EXPECT_EQ(Delete("/ikev2/online/office-1", chief_).status, 200);
}

TEST_F(UncheckedNamesTest, AnOverLongUpstreamNameIsRefused) {
  ApiAnswer answer = Post("/upstream/wg", chief_, {{"name", std::string(70000, 'u')}});
  EXPECT_EQ(answer.status, 400) << answer.raw.substr(0, 200);
  EXPECT_EQ(answer.message(), "Name must be at most 64 characters");
  EXPECT_EQ(answer.fields(), Json({{"name", "Name must be at most 64 characters"}}));
  EXPECT_TRUE(Get("/upstream/wg", chief_).data().empty());
}

}  // namespace
}  // namespace corvatel::testing
