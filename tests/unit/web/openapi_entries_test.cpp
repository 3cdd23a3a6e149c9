// The reference entries of the network and VPN-service areas, builder by
// builder: the whole-document checks would not notice an answer or a body
// that moved from one area to another, or an entry filed under the wrong
// builder's tag.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {
namespace {

struct AreaCase {
  const char* builder;
  std::function<Json()> build;
  const char* tag;
  const char* id_prefix;  // the first word of every operation id
  int paths, operations, parameters, bodies, answers400, answers404, answers500;
};

const AreaCase kAreas[] = {
    {"network", buildPathsNetwork, "Network", "network", 23, 29, 36, 6, 14, 24, 12},
    {"firewall", buildPathsFirewall, "Firewall", "firewall", 10, 15, 6, 7, 9, 0, 9},
    {"peering", buildPathsPeering, "Peering", "peering", 2, 3, 1, 1, 2, 0, 2},
    {"networking", buildPathsNetworking, "Networking", "networking", 9, 12, 3, 4, 8, 1, 7},
    // "upstream" for the list, "wgUpstream" for the tunnels.
    {"upstream", buildPathsUpstream, "Upstreams", "", 8, 11, 6, 3, 6, 3, 5},
    // "client", and "clientsOnline" for the online list.
    {"client", buildPathsClient, "Client", "client", 18, 22, 24, 3, 13, 17, 9},
    {"wireguard", buildPathsWireguard, "WireGuard", "wireguard", 8, 9, 0, 2, 2, 0, 3},
    {"openvpn", buildPathsOpenvpn, "OpenVPN", "openvpn", 16, 17, 2, 4, 11, 0, 11},
    {"ikev2", buildPathsIkev2, "IKEv2", "ikev2", 14, 15, 1, 5, 9, 0, 9},
    {"dns", buildPathsDns, "DNS", "dns", 3, 6, 2, 3, 4, 0, 4},
    {"dns adblock", buildPathsDnsAdblock, "DNS", "dnsAdBlock", 6, 8, 2, 3, 6, 0, 5},
    {"otl", buildPathsOtl, "OTL", "otl", 10, 14, 1, 4, 4, 1, 9},
};

TEST(OpenApiAreaEntries, EachBuilderHoldsItsOwnOperationsAndAnswers) {
  for (const AreaCase& area : kAreas) {
    SCOPED_TRACE(area.builder);
    const Json paths = area.build();
    int operations = 0, parameters = 0, bodies = 0, answers400 = 0, answers404 = 0, answers500 = 0;
    for (const auto& [path, item] : paths.items()) {
      for (const auto& [method, operation] : item.items()) {
        ++operations;
        EXPECT_EQ(operation["tags"], Json::array({area.tag})) << method << " " << path;
        const std::string id = operation["operationId"];
        if (*area.id_prefix != '\0') {
          EXPECT_TRUE(id.starts_with(area.id_prefix)) << id;
        }
        if (operation.contains("parameters")) parameters += static_cast<int>(operation["parameters"].size());
        if (operation.contains("requestBody")) ++bodies;
        const Json& responses = operation["responses"];
        answers400 += responses.contains("400");
        answers404 += responses.contains("404");
        answers500 += responses.contains("500");
      }
    }
    EXPECT_EQ(static_cast<int>(paths.size()), area.paths);
    EXPECT_EQ(operations, area.operations);
    EXPECT_EQ(parameters, area.parameters);
    EXPECT_EQ(bodies, area.bodies);
    EXPECT_EQ(answers400, area.answers400);
    EXPECT_EQ(answers404, area.answers404);
    EXPECT_EQ(answers500, area.answers500);
  }
}

// Deleting, connecting and disconnecting a tunnel hand nothing back; every
// other success of these areas carries a payload that a caller may read.
TEST(OpenApiAreaEntries, OnlyTheThreeTunnelActionsAnswerWithoutData) {
  std::set<std::string> without_data;
  for (const AreaCase& area : kAreas) {
    const Json paths = area.build();
    for (const auto& [path, item] : paths.items()) {
      for (const auto& [method, operation] : item.items()) {
        const Json& properties =
            operation["responses"]["200"]["content"]["application/json"]["schema"]["properties"];
        EXPECT_EQ(properties["success"], (Json{{"type", "boolean"}, {"example", true}})) << path;
        if (!properties.contains("data")) without_data.insert(operation["operationId"].get<std::string>());
      }
    }
  }
  EXPECT_EQ(without_data, (std::set<std::string>{"wgUpstreamConnect", "wgUpstreamDelete", "wgUpstreamDisconnect"}));
}

}  // namespace
}  // namespace corvatel::web::openapi
