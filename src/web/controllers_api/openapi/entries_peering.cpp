// Reference entries of the routes of the peering rules between VPN networks.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// A peering as stored, listed and added.
Json Peering() {
  // One definition serves both the list, where ArrayOf wraps it, and the body of peeringAdd, so a
  // key added here appears in both.
  return ObjectOf({
      {"name", TypeOnly("string"), "Peering rule name"},
      {"network_a", TypeOnly("string"), "First network name"},
      {"network_b", TypeOnly("string"), "Second network name"},
      {"bidirectional", TypeOnly("boolean"), "Traffic may start on both sides"},
  });
}

}  // namespace

// Adding and deleting answer a confirmation text, not the record, so a caller who needs the stored
// rules lists them again. There is no edit row.
Json buildPathsPeering() {
  constexpr std::string_view kTag = "Peering";
  // Deletion goes by the rule's name, not by its pair of networks. An unknown name is documented
  // as 400, where otlDelete uses 404 for the same case, so clients cannot treat the two alike.
  return ExpandEntries(Documented({
      {.operation_id = "peeringList", .tag = kTag,
       .summary = "List peering rules",
       .description = "Returns all inter-network peering rules. Peering allows traffic between VPN networks.",
       .ok = "Array of peering rules", .data = ArrayOf(Peering())},
      {.operation_id = "peeringAdd", .tag = kTag,
       .summary = "Add peering rule",
       .description = "Creates a peering rule between two networks, allowing traffic to flow between them.",
       .body = Peering(),
       .ok = "Peering rule created", .data = Confirmation("Peering created"),
       .errors = {{400, "Invalid networks or duplicate rule"}, {500, "Could not save the peering"}}},
      {.operation_id = "peeringDelete", .tag = kTag,
       .summary = "Delete peering rule",
       .description = "Removes a peering rule by name.",
       .parameters = {"Peering rule name"},
       .ok = "Rule deleted", .data = Confirmation("Peering deleted"),
       .errors = {{400, "Rule not found"}, {500, "Could not save the change"}}},
  }));
}

}  // namespace corvatel::web::openapi
