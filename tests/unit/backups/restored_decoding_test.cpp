// The key a restore names for a record file that does not decode whole: the
// first value in document order that its field's codec refuses, however
// deep or wide the field.
#include "corvatel/backups/restored_decoding.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel::testing {
namespace {

struct Hop {
  std::string destination;
  int metric = 0;
  static const RecordFields<Hop>& Fields() {
    static const RecordFields<Hop> fields = {Field("destination", &Hop::destination), Field("metric", &Hop::metric)};
    return fields;
  }
};

struct Routed {
  std::string name;
  int port = 0;
  std::vector<Hop> routes;
  std::map<std::string, Hop> named;
  std::vector<std::string> tags;
  static const RecordFields<Routed>& Fields() {
    static const RecordFields<Routed> fields = {
        Field("name", &Routed::name), Field("port", &Routed::port), Field("routes", &Routed::routes),
        Field("named", &Routed::named), Field("tags", &Routed::tags)};
    return fields;
  }
};

// `count` routes, the one at `bad` with its metric as text.
std::string ManyRoutes(size_t count, size_t bad) {
  Json routes = Json::array();
  for (size_t i = 0; i < count; ++i) {
    routes.push_back({{"destination", "10.0.0.0/24"}, {"metric", i == bad ? Json("1") : Json(1)}});
  }
  return Json{{"routes", routes}}.dump();
}

TEST(RestoredDecodingTest, NamesTheFirstValueItsFieldRefuses) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"every value decodes", R"({"name":"a","routes":[{"destination":"x","metric":2}],"other":[[1]]})", std::nullopt},
      {"a scalar field", R"({"name":"a","port":"80"})", "port"},
      {"a member of a list's element", R"({"routes":[{"metric":1},{"destination":5}]})", "routes[1].destination"},
      {"a member of a map's entry", R"({"named":{"a":{"metric":1},"b":{"metric":"x"}}})", "named.b.metric"},
      {"the first of two", R"({"routes":[{"metric":"1"},{"destination":7}]})", "routes[0].metric"},
      {"a field whose values all fail together", R"({"tags":[{"a":1}]})", "tags"},
      {"one of 20,000", ManyRoutes(20000, 14999), "routes[14999].metric"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(FirstUndecodedKey<Routed>(test.document), test.key) << test.name;
  }
}

}  // namespace
}  // namespace corvatel::testing
