// The DNS settings and static records as checks see them, the access list
// built from the networks, and the bind9 files' texts.
#include "corvatel/dns/dns_conf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvatel/dns/bind9_files.h"
#include "corvatel/dns/dns_acl.h"

namespace corvatel {
namespace {

TEST(DnsRecordCheck, NormalisesOrRefusesWithTheFieldAtFault) {
  struct Case {
    const char* label;
    DnsRecord in;
    std::string message, field;
    DnsRecord out;
  };
  const std::string label63(63, 'a');
  // A host name of `size` characters: three full labels, then one of the rest.
  auto nameOf = [&](size_t size) {
    return label63 + "." + label63 + "." + label63 + "." + std::string(size - 196, 'b') + ".org";
  };
  const std::string longest = nameOf(240);
  const Case cases[] = {
      {"trimmed and folded", {"  Host.Example.ORG ", " a ", " 192.0.2.7/32 "}, "success", "",
       {"host.example.org", "A", "192.0.2.7"}},
      {"aaaa in lower case", {"v6.example.org", "aaaa", "2001:db8::1"}, "success", "", {"v6.example.org", "AAAA", "2001:db8::1"}},
      {"longest label", {label63 + ".example.org", "A", "192.0.2.1"}, "success", "", {label63 + ".example.org", "A", "192.0.2.1"}},
      {"empty name", {" ", "A", "192.0.2.1"}, "Domain is required", "name", {}},
      {"one label", {"intranet", "A", "192.0.2.1"}, "Must be a valid domain (e.g. example.com, host.example.com)", "name", {}},
      {"zone syntax in the name", {"a.example.org  IN  A  6.6.6.6", "A", "192.0.2.1"},
       "Must be a valid domain (e.g. example.com, host.example.com)", "name", {}},
      // With ".rpz.corvatel" the owner name must stay within 255 octets.
      {"longest name the zone takes", {longest, "A", "192.0.2.1"}, "success", "", {longest, "A", "192.0.2.1"}},
      {"name one over what the zone takes", {nameOf(241), "A", "192.0.2.1"},
       "Domain is too long: at most 240 characters", "name", {}},
      {"label too long", {label63 + "a.example.org", "A", "192.0.2.1"},
       "Must be a valid domain (e.g. example.com, host.example.com)", "name", {}},
      {"an IPv4 address as name", {"10.0.0.1", "A", "192.0.2.1"},
       "Must be a valid domain (e.g. example.com, host.example.com)", "name", {}},
      {"unknown type", {"h.example.org", "MX", "192.0.2.1"}, "Type must be A or AAAA", "type", {}},
      {"no value", {"h.example.org", "A", ""}, "Value is required", "value", {}},
      {"groups out of range", {"h.example.org", "A", "999.1.1.1"}, "Must be a valid IPv4 address", "value", {}},
      {"IPv6 for A", {"h.example.org", "A", "2001:db8::1"}, "Must be a valid IPv4 address", "value", {}},
      {"IPv4 for AAAA", {"h.example.org", "AAAA", "192.0.2.1"}, "Must be a valid IPv6 address", "value", {}},
      {"prefix for AAAA", {"h.example.org", "AAAA", "2001:db8::1/64"}, "Must be a valid IPv6 address", "value", {}},
  };
  for (const Case& test : cases) {
    DnsRecord record = test.in;
    Outcome outcome = NormaliseRecord(record, true);
    EXPECT_EQ(outcome.IsDone() ? "success" : outcome.message(), test.message) << test.label;
    EXPECT_EQ(outcome.field(), test.field) << test.label;
    if (outcome.IsDone()) {
      EXPECT_EQ(record.Name, test.out.Name) << test.label;
      EXPECT_EQ(record.Type, test.out.Type) << test.label;
      EXPECT_EQ(record.Value, test.out.Value) << test.label;
    }
  }
}

TEST(DnsSettingsCheck, ForwardersAndCacheLimit) {
  struct Case {
    const char* label;
    std::string f1, f2, ttl;
    std::string message, field;
    std::string stored1, stored2;
  };
  const Case cases[] = {
      {"prefix cut", "8.8.8.8/32", "", "300", "success", "", "8.8.8.8", ""},
      {"IPv6 forwarders", "2001:4860:4860::8888", "2606:4700::1111", "30", "success", "", "2001:4860:4860::8888",
       "2606:4700::1111"},
      {"upper bound", "1.1.1.1", "9.9.9.9", "3600", "success", "", "1.1.1.1", "9.9.9.9"},
      {"empty first", "", "1.1.1.1", "300", "Must be a valid IPv4 or IPv6 address", "forwarders_1", "", ""},
      {"groups out of range", "300.1.1.1", "", "300", "Must be a valid IPv4 or IPv6 address", "forwarders_1", "", ""},
      {"config syntax", "8.8.8.8; }; include \"/etc/shadow\"", "", "300", "Must be a valid IPv4 or IPv6 address",
       "forwarders_1", "", ""},
      {"IPv6 with prefix", "1.1.1.1", "2001:db8::1/64", "300", "Must be a valid IPv4 or IPv6 address", "forwarders_2", "", ""},
      {"too short", "1.1.1.1", "", "29", "Value must be between 30 and 3600", "max_cache_ttl", "", ""},
      {"too long", "1.1.1.1", "", "3601", "Value must be between 30 and 3600", "max_cache_ttl", "", ""},
      {"signed", "1.1.1.1", "", "+300", "Value must be between 30 and 3600", "max_cache_ttl", "", ""},
      {"not a number", "1.1.1.1", "", "5m", "Value must be between 30 and 3600", "max_cache_ttl", "", ""},
  };
  for (const Case& test : cases) {
    DnsConf conf;
    conf.Forwarders1 = test.f1;
    conf.Forwarders2 = test.f2;
    conf.MaxCacheTtl = test.ttl;
    Outcome outcome = NormaliseSettings(conf);
    EXPECT_EQ(outcome.IsDone() ? "success" : outcome.message(), test.message) << test.label;
    EXPECT_EQ(outcome.field(), test.field) << test.label;
    if (outcome.IsDone()) {
      EXPECT_EQ(conf.Forwarders1, test.stored1) << test.label;
      EXPECT_EQ(conf.Forwarders2, test.stored2) << test.label;
    }
  }
}

TEST(DnsAcl, ListsPrefixesOnceAndOnlyAddressesOutsideThem) {
  DnsAclSource first{Cidr::FromText("10.8.0.5/24"), HostAddress::FromText("10.8.0.1"),
                     HostAddress::FromText("10.8.0.254"), HostAddress::FromText("10.8.0.253"),
                     "203.0.113.9", false, Cidr::FromText("fd00::/64")};
  DnsAclSource second{Cidr::FromText("10.9.0.0/24"), HostAddress::FromText("10.9.0.1"), {}, {}, "203.0.113.9", true,
                      Cidr::FromText("fd00:9::5/64")};
  EXPECT_EQ(BuildDnsAcl({first, second}),
            (std::vector<std::string>{"127.0.0.1", "10.8.0.0/24", "203.0.113.9", "10.9.0.0/24", "fd00:9::/64"}));

  // A gateway outside every prefix is listed; text that is no address
  // never reaches named's configuration.
  DnsAclSource odd{Cidr::FromText("10.7.0.0/24"), HostAddress::FromText("192.0.2.1"), HostAddress::FromText("bad; }"),
                   {}, "", false, {}};
  EXPECT_EQ(BuildDnsAcl({odd}), (std::vector<std::string>{"127.0.0.1", "10.7.0.0/24", "192.0.2.1"}));
  EXPECT_EQ(BuildDnsAcl({}), (std::vector<std::string>{"127.0.0.1"}));
}

TEST(Bind9Files, OptionsDeclareTheZonesInUseStaticFirst) {
  DnsConf conf;
  conf.Acl = {"127.0.0.1", "10.8.0.0/24"};
  conf.Forwarders1 = "8.8.8.8";
  conf.MaxCacheTtl = "300";
  const std::string plain = Bind9OptionsText(conf, false);
  EXPECT_EQ(plain,
            "acl \"corvatel\" {\n\t127.0.0.1;\n\t10.8.0.0/24;\n};\n\noptions {\n\tdirectory \"/var/cache/bind\";\n"
            "\trecursion yes;\n\tallow-query { corvatel; };\n\tallow-query-cache { corvatel; };\n"
            "\tallow-recursion { corvatel; };\n\tallow-transfer { none; };\n\tforward only;\n"
            "\tdnssec-validation auto;\n\tmax-cache-ttl 300;\n\tforwarders {\n\t\t8.8.8.8;\n\t};\n};\n");
  EXPECT_EQ(Bind9LocalText(false, false), "// Managed by CORVATEL - no DNS records configured\n");
  // The audit reads the list back out of the file named runs from.
  EXPECT_EQ(AclOfBind9Options(plain), conf.Acl);
  EXPECT_EQ(AclOfBind9Options("options {\n};\n"), std::nullopt);
  EXPECT_EQ(AclOfBind9Options("acl \"corvatel\" {\n\t127.0.0.1;\n"), std::nullopt) << "a list cut short";

  conf.Forwarders2 = "1.1.1.1";
  conf.StaticRecords = {{"h.example.org", "A", "192.0.2.7"}};
  const std::string both = Bind9OptionsText(conf, true);
  EXPECT_NE(both.find("\t\t8.8.8.8;\n\t\t1.1.1.1;\n\t};\n"
                      "\tresponse-policy {\n\t\tzone \"rpz.corvatel\";\n\t\tzone \"rpz.adblock\";\n\t};\n};\n"),
            std::string::npos)
      << both;
  EXPECT_EQ(Bind9LocalText(true, true),
            "// Managed by CORVATEL - do not edit manually\n"
            "zone \"rpz.corvatel\" {\n\ttype master;\n\tfile \"/etc/bind/db.rpz.corvatel\";\n};\n"
            "zone \"rpz.adblock\" {\n\ttype master;\n\tfile \"/etc/bind/db.rpz.adblock\";\n};\n");
  EXPECT_EQ(Bind9LocalText(false, true).find("rpz.corvatel"), std::string::npos);
}

TEST(Bind9Files, ZonesCarrySerialsOfTheDayAndTheHour) {
  std::tm now{};
  now.tm_year = 2026 - 1900;
  now.tm_mon = 11;
  now.tm_mday = 4;
  now.tm_hour = 7;
  EXPECT_EQ(StaticZoneText({{"h.example.org", "A", "192.0.2.7"}, {"h.example.org", "AAAA", "2001:db8::7"}}, now),
            "$TTL 300\n@  IN  SOA  localhost. root.localhost. (\n             2026120401  ; Serial\n"
            "             3600        ; Refresh\n             900         ; Retry\n"
            "             604800      ; Expire\n             300 )       ; Minimum TTL\n@  IN  NS   localhost.\n"
            "h.example.org  IN  A  192.0.2.7\nh.example.org  IN  AAAA  2001:db8::7\n");
  EXPECT_EQ(AdBlockZoneText({"a.example.net", "b.example.net"}, now),
            "$TTL 60\n@  IN  SOA  localhost. root.localhost. (\n             2026120407  ; Serial\n"
            "             3600        ; Refresh\n             600         ; Retry\n"
            "             86400       ; Expire\n             60 )        ; Minimum TTL\n@  IN  NS   localhost.\n\n"
            "a.example.net  CNAME  .\nb.example.net  CNAME  .\n");
}

// A record stored before its name was checked (an older archive, a file
// edited by hand) stays stored, but a policy trigger never reaches the zone.
TEST(Bind9Files, ZonesHoldHostNamesOnly) {
  const std::tm now{};
  const std::string statics =
      StaticZoneText({{"8.0.0.0.10.rpz-client-ip", "A", "192.0.2.9"}, {"h.example.org", "A", "192.0.2.7"}}, now);
  EXPECT_NE(statics.find("h.example.org  IN  A  192.0.2.7\n"), std::string::npos) << statics;
  EXPECT_EQ(statics.find("rpz-"), std::string::npos) << statics;
  const std::string blocked = AdBlockZoneText({"x.rpz-drop", "a.example.net", "ns.example.RPZ-NSDNAME"}, now);
  EXPECT_NE(blocked.find("a.example.net  CNAME  .\n"), std::string::npos) << blocked;
  EXPECT_EQ(AsciiLower(blocked).find("rpz-"), std::string::npos) << blocked;
}

}  // namespace
}  // namespace corvatel
