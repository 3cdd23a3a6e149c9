// The DNS endpoints with the DNS server switched off: the record answer of
// a fresh system, the settings edit, static records, the ad-block switch,
// lists and whitelist, and the refusals with their field hints.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

// Checks each DNS change in up to three places: the API answer, the panel's stored record and the
// files written for BIND. Every test gets its own SetUp with a newly started panel and builds its
// state through the API with token_. StoredRecord() gives the raw text for the cases where the
// answer alone cannot show what was stored.
class DnsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("dns", {"dns:read", "dns:write", "dns:delete", "system_config:read"});
    AddUser({.username = "resolver", .groups = {"dns"}});
    token_ = AddToken("resolver");
    StartPanel(panel_, token_);
  }

  // The text is returned unparsed, so comparing two results finds any changed byte. A file that
  // cannot be read gives an empty string.
  std::string StoredRecord() const {
    auto text = ReadWholeFile(std::string(kPanelDataDir) + "dns/config");
    return text ? *text : "";
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(DnsApiTest, AFreshSystemAnswersTheDefaultsAndWritesTheOptionsFile) {
  ApiAnswer dns = Get("/dns", token_);
  ASSERT_EQ(dns.status, 200) << dns.raw;
  EXPECT_EQ(dns.data()["enabled"], false);
  EXPECT_EQ(dns.data()["forwarders_1"], "8.8.8.8");
  EXPECT_EQ(dns.data()["forwarders_2"], "1.1.1.1");
  EXPECT_EQ(dns.data()["max_cache_ttl"], "300");
  EXPECT_EQ(dns.data()["acl"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(dns.data()["static_records"], Json::array());
  EXPECT_EQ(dns.data()["pid"], "");
  EXPECT_NE(dns.data()["bind9"], "");
  ASSERT_EQ(dns.data()["adblock_lists"].size(), 4u);
  EXPECT_EQ(Get("/dns/records", token_).data(), Json::array());

  // The options file is expected although the server is off. Both default forwarders stand in it,
  // the first before the second, each on a line of its own.
  auto options = ReadWholeFile("/etc/bind/named.conf.options");
  ASSERT_TRUE(options.ok());
  EXPECT_NE(options->find("\t\t8.8.8.8;\n\t\t1.1.1.1;\n"), std::string::npos) << *options;
  EXPECT_EQ(*ReadWholeFile("/etc/bind/named.conf.local"), "// Managed by CORVATEL - no DNS records configured\n");
}

// A key the edit does not take is passed over, not refused: the answer is 200 and acl,
// static_records and adblock_lists read back as they were.
TEST_F(DnsApiTest, SettingsEditTakesOnlyTheFiveSettingsKeys) {
  ApiAnswer edited = Put("/dns", token_,
                         {{"forwarders_1", "9.9.9.9/32"},
                          {"max_cache_ttl", "600"},
                          {"acl", {"0.0.0.0/0"}},
                          {"static_records", {{{"name", "x.example.org"}, {"type", "A"}, {"value", "192.0.2.1"}}}},
                          {"adblock_lists", Json::array()}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data()["forwarders_1"], "9.9.9.9");
  EXPECT_EQ(edited.data()["max_cache_ttl"], "600");
  EXPECT_EQ(edited.data()["acl"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(edited.data()["static_records"], Json::array());
  EXPECT_EQ(edited.data()["adblock_lists"].size(), 4u);

  // The same endpoint takes a form body, where the switch arrives as the text 0. The limit of 30
  // is the lowest value allowed, and it is accepted.
  ApiAnswer form = CallApi("PUT", "/dns", token_, "enabled=0&forwarders_1=1.0.0.1&forwarders_2=&max_cache_ttl=30",
                           "application/x-www-form-urlencoded");
  ASSERT_EQ(form.status, 200) << form.raw;
  EXPECT_EQ(form.data()["forwarders_1"], "1.0.0.1");
  // An emptied second forwarder is stored empty and read back as the default.
  EXPECT_EQ(form.data()["forwarders_2"], "1.1.1.1");
  // The answer shows the default for an empty second forwarder, so the stored text has to be
  // searched to see that the default was not written in its place.
  EXPECT_NE(StoredRecord().find("\"forwarders_2\":\"\""), std::string::npos);
}

TEST_F(DnsApiTest, RefusalsNameTheirFieldAndStoreNothing) {
  // This read comes before the snapshot, so anything the panel may store on a first read is
  // already in it and does not count as a change at the end.
  ASSERT_EQ(Get("/dns", token_).status, 200);
  const std::string stored = StoredRecord();
  struct Case {
    const char* label;
    std::string method, path, body;
    std::string message;
    Json fields;
  };
  // A null Json in the last column means that the refusal marks no field, as with a record that is
  // missing or a body that does not parse. Where a field is marked, its hint can differ from the
  // message: "enabled": "yes" gives the general "Invalid request body" and the hint "Must be true
  // or false". The mixed case of x.RPZ-Drop checks that policy triggers are recognised whatever
  // their case.
  const Case cases[] = {
      {"empty forwarder", "PUT", "/dns", R"({"forwarders_1": ""})", "Must be a valid IPv4 or IPv6 address",
       {{"forwarders_1", "Must be a valid IPv4 or IPv6 address"}}},
      {"cache limit", "PUT", "/dns", R"({"max_cache_ttl": "20"})", "Value must be between 30 and 3600",
       {{"max_cache_ttl", "Value must be between 30 and 3600"}}},
      {"wrong type", "PUT", "/dns", R"({"enabled": "yes"})", "Invalid request body",
       {{"enabled", "Must be true or false"}}},
      {"not JSON", "POST", "/dns/records", R"({"name": )", "Invalid request body", Json()},
      {"record name", "POST", "/dns/records", R"({"name": "bad name.example.org", "type": "A", "value": "192.0.2.1"})",
       "Must be a valid domain (e.g. example.com, host.example.com)",
       {{"name", "Must be a valid domain (e.g. example.com, host.example.com)"}}},
      // In a response-policy zone such a name is a trigger on every client
      // or every answer, not a domain.
      {"record name that is a policy trigger", "POST", "/dns/records",
       R"({"name": "8.0.0.0.10.rpz-client-ip", "type": "A", "value": "192.0.2.1"})",
       "Must be a valid domain (e.g. example.com, host.example.com)",
       {{"name", "Must be a valid domain (e.g. example.com, host.example.com)"}}},
      {"whitelisted policy trigger", "POST", "/dns/adblock/whitelist", R"({"domain": "x.RPZ-Drop"})",
       "Must be a valid domain name", {{"domain", "Must be a valid domain name"}}},
      {"record missing", "PUT", "/dns/records/none.example.org", R"({"type": "A", "value": "192.0.2.1"})",
       "Record not found", Json()},
      {"record missing on delete", "DELETE", "/dns/records/none.example.org", "", "Record not found", Json()},
      {"list name", "POST", "/dns/adblock/lists", R"({"name": "", "url": "https://x.example.net/"})",
       "Name is required", {{"name", "Name is required"}}},
      {"list missing", "DELETE", "/dns/adblock/lists/none", "", "List not found", Json()},
      // The path names the domain: the delete has no input to mark.
      {"whitelist missing", "DELETE", "/dns/adblock/whitelist/none.example.org", "", "Domain not found in whitelist",
       Json()},
      {"update while off", "POST", "/dns/adblock/update", "{}", "Ad blocking is not enabled", Json()},
  };
  for (const Case& test : cases) {
    ApiAnswer answer = CallApi(test.method, test.path, token_, test.body);
    // Every row expects 400, also those for a missing record, list or domain, which do not get a
    // 404. EXPECT lets the remaining rows run after a failure, and the label tells which row it
    // was.
    EXPECT_EQ(answer.status, 400) << test.label << ": " << answer.raw;
    EXPECT_EQ(answer.message(), test.message) << test.label;
    EXPECT_EQ(answer.fields(), test.fields) << test.label;
  }
  // The name is taken from the answer, so the test does not depend on what the built-in lists are
  // called. Its blanks must be encoded to stand in a request path: "A B" becomes "A%20B". The loop
  // ends because the replacement contains no blank.
  std::string builtin = Get("/dns/adblock", token_).data()["adblock_lists"][0]["name"];
  for (size_t blank = builtin.find(' '); blank != std::string::npos; blank = builtin.find(' ')) {
    builtin.replace(blank, 1, "%20");
  }
  ApiAnswer builtinDelete = Delete("/dns/adblock/lists/" + builtin, token_);
  EXPECT_EQ(builtinDelete.message(), "Cannot delete builtin list");
  EXPECT_EQ(builtinDelete.fields(), Json());
  // One comparison covers all the refusals above, the built-in list included: none may have
  // changed a byte of the record.
  EXPECT_EQ(StoredRecord(), stored);
}

TEST_F(DnsApiTest, RecordsAreStoredNormalisedAndDeletedByName) {
  // Name, type and value are each normalised: the blanks around the name go, its letters become
  // lower case, "a" becomes "A" and the /32 is dropped.
  ASSERT_EQ(Post("/dns/records", token_, {{"name", " NAS.Example.ORG "}, {"type", "a"}, {"value", "192.0.2.7/32"}}).status,
            200);
  ASSERT_EQ(Post("/dns/records", token_, {{"name", "nas.example.org"}, {"type", "AAAA"}, {"value", "2001:db8::7"}}).status,
            200);
  // Name and type together must be unique. The AAAA record above could join the A record of the
  // same name, but a second A is refused even with another address.
  ApiAnswer twice = Post("/dns/records", token_, {{"name", "nas.example.org"}, {"type", "A"}, {"value", "192.0.2.8"}});
  EXPECT_EQ(twice.message(), "A record with this domain and type already exists");
  EXPECT_EQ(Get("/dns/records", token_).data(),
            Json::parse(R"([{"name":"nas.example.org","type":"A","value":"192.0.2.7"},)"
                        R"({"name":"nas.example.org","type":"AAAA","value":"2001:db8::7"}])"));
  // The zone file follows the stored records, one line each and in the same order.
  auto zone = ReadWholeFile("/etc/bind/db.rpz.corvatel");
  ASSERT_TRUE(zone.ok());
  EXPECT_NE(zone->find("nas.example.org  IN  A  192.0.2.7\nnas.example.org  IN  AAAA  2001:db8::7\n"),
            std::string::npos);
  // The name in the path is matched as written, without the lower-casing that adding a record
  // does, so capitals find nothing.
  EXPECT_EQ(Delete("/dns/records/NAS.example.org", token_).message(), "Record not found");
  // One delete by name removes both the A and the AAAA record. With no record left the zone file
  // is gone too, rather than left empty.
  ASSERT_EQ(Delete("/dns/records/nas.example.org", token_).status, 200);
  EXPECT_EQ(Get("/dns/records", token_).data(), Json::array());
  EXPECT_FALSE(std::filesystem::exists("/etc/bind/db.rpz.corvatel"));
}

TEST_F(DnsApiTest, AdBlockEditSetsTheSwitchAndNamedListsOnly) {
  const Json before = Get("/dns/adblock", token_).data();
  ASSERT_EQ(before["adblock_enabled"], false);
  // The names come from the answer because the edit finds lists by name. The second list is left
  // out on purpose, to see that an edit does not touch it.
  const std::string first = before["adblock_lists"][0]["name"];
  const std::string third = before["adblock_lists"][2]["name"];
  ApiAnswer on = Put("/dns/adblock", token_,
                     {{"adblock_enabled", true},
                      {"adblock_lists", {{{"name", first}, {"enabled", false}}, {{"name", third}, {"enabled", true}},
                                         {{"name", "nobody"}, {"enabled", true}}}}});
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.data()["adblock_enabled"], true);
  EXPECT_EQ(on.data()["adblock_lists"][0]["enabled"], false);
  // Not named in the edit, so it stays on. The unknown "nobody" is passed over without an error
  // and adds no list, which the size of 4 shows.
  EXPECT_EQ(on.data()["adblock_lists"][1]["enabled"], true);
  EXPECT_EQ(on.data()["adblock_lists"][2]["enabled"], true);
  EXPECT_EQ(on.data()["adblock_lists"].size(), 4u);
  EXPECT_EQ(on.data()["adblock_total_count"], 0);

  // An empty edit is not a no-op: a missing adblock_enabled counts as false and turns the switch
  // off, while missing lists keep their state, so the third one is still enabled.
  ApiAnswer off = Put("/dns/adblock", token_, Json::object());
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.data()["adblock_enabled"], false);
  EXPECT_EQ(off.data()["adblock_lists"][2]["enabled"], true);

  // The domain is stored in lower case, and the delete below uses that form.
  ASSERT_EQ(Post("/dns/adblock/whitelist", token_, {{"domain", "Good.Example.org"}}).status, 200);
  EXPECT_EQ(Get("/dns/adblock/whitelist", token_).data(), Json::array({"good.example.org"}));
  ASSERT_EQ(Delete("/dns/adblock/whitelist/good.example.org", token_).status, 200);
  EXPECT_EQ(Get("/dns/adblock/whitelist", token_).data(), Json::array());
}

}  // namespace
}  // namespace corvatel::testing
