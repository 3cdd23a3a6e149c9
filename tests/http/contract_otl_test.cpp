// The reference entries of the one-time-link routes, and of the client route
// that makes a link, held against the running API: every operation called
// with a documented request, its answer checked against the documented
// status and schema.
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

class OtlContractTest : public ContractTest {
 protected:
  // A reader of links sees their keys cut short, in the same documented
  // shape.
  void PrepareScenario() override {
    AddGroup("auditors", {"otl:read"}, "Read one-time links");
    AddUser({.username = "auditor", .groups = {"auditors"}});
    auditor_ = AddToken("auditor");
  }

  std::string auditor_;
};

TEST_F(OtlContractTest, PageSettingsAndSectionsAnswerAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("otlConfig", "/otl/config", 200);
  api.Call("otlConfigEdit", "/otl/config", 200, Json{{"lifetime", "3"}, {"design", "2"}, {"title", "Your VPN"}});
  api.Call("otlConfigEdit", "/otl/config", 400, Json{{"title", "a\x01z"}});
  api.Call("otlConfigDefault", "/otl/config/default", 200);

  struct Section {
    const char* name;  // as in the operation ids
    const char* path;
  };
  const Section sections[] = {{"Wireguard", "/otl/config_wireguard"},
                              {"Ikev2", "/otl/config_ikev2"},
                              {"Openvpn", "/otl/config_openvpn"}};
  for (const Section& section : sections) {
    const std::string id = std::string("otlConfig") + section.name;
    api.Call(id, section.path, 200);
    api.Call(id + "Edit", section.path, 200,
             Json{{"enable", false}, {"button6_label", "Help"}, {"button6_link", "https://help.example.org/"}});
    api.Call(id + "Edit", section.path, 400, Json{{"button1_link", "javascript:alert(1)"}});
    api.Call(id + "Default", std::string(section.path) + "/default", 200);
  }
  api.ExpectEveryOperationCalled({"OTL"}, {"otlList", "otlDelete"});
}

TEST_F(OtlContractTest, LinksAnswerAsDocumented) {
  ContractCaller& api = *api_;
  ASSERT_EQ(Post("/network", token_, {{"name", "office"}, {"address", "10.21.0.0/24"}, {"wireguard", {{"enabled", true}}}})
                .status,
            200);
  WaitForStatusOK(token_);
  ASSERT_EQ(Post("/client", token_, {{"name", "alice"}, {"network_name", "office"}}).status, 200);
  ASSERT_EQ(Post("/client", token_, {{"name", "paused"}, {"network_name", "office"}, {"status", "disable"}}).status,
            200);
  api.Call("otlList", "/otl/list", 200);
  const ApiAnswer made = api.Call("clientOtl", "/client/alice/otl", 200);
  api.Call("clientOtl", "/client/nobody/otl", 404);
  api.Call("clientOtl", "/client/paused/otl", 400);
  api.Call("otlList", "/otl/list", 200);
  api.UseToken(auditor_);
  api.Call("otlList", "/otl/list", 200);
  api.UseToken(token_);
  const std::string key = made.data().is_string() ? made.data().get<std::string>() : "missing";
  api.Call("otlDelete", "/otl/list/" + key, 200);
  api.Call("otlDelete", "/otl/list/" + key, 404);
  api.ExpectAnswered200({"otlList", "clientOtl", "otlDelete"});
}

}  // namespace
}  // namespace corvatel::testing
