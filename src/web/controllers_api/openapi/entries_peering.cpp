// Reference entries of the routes of the peering rules between VPN networks.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

Json buildPathsPeering() {
  constexpr std::string_view kTag = "Peering";
  return ExpandEntries({
      {.method = "GET", .path = "/peering", .operation_id = "peeringList", .tag = kTag,
       .summary = "List peering rules",
       .description = "Returns all inter-network peering rules. Peering allows traffic between VPN networks.",
       .access = "peering:read",
       .ok = "Array of peering rules", .data = ArrayOf(TypeOnly("object"))},
      // The document names the two networks network1 and network2; the
      // route binds a stored peering, whose keys are network_a and
      // network_b (and bidirectional).
      {.method = "POST", .path = "/peering", .operation_id = "peeringAdd", .tag = kTag,
       .summary = "Add peering rule",
       .description = "Creates a peering rule between two networks, allowing traffic to flow between them.",
       .access = "peering:write",
       .body = ObjectOf({
           {"name", TypeOnly("string"), "Peering rule name"},
           {"network1", TypeOnly("string"), "First network name"},
           {"network2", TypeOnly("string"), "Second network name"},
       }),
       .ok = "Peering rule created", .data = Confirmation(),
       .errors = {{400, "Invalid networks or duplicate rule"}}},
      {.method = "DELETE", .path = "/peering/{name}", .operation_id = "peeringDelete", .tag = kTag,
       .summary = "Delete peering rule",
       .description = "Removes a peering rule by name.",
       .access = "peering:delete",
       .parameters = {"Peering rule name"},
       .ok = "Rule deleted", .data = Confirmation(),
       .errors = {{400, "Rule not found"}}},
  });
}

}  // namespace corvatel::web::openapi
