/*
 * Checks the text made for rsyslog and Telegraf from one traffic logging configuration. Both()
 * gives a configuration with the two outputs switched on, and the tests switch parts off or add
 * fields and look for the lines that should come or go. The rest covers two string helpers: a
 * patch to rsyslog's module line and the escaping of tag values.
 */
#include "corvatel/logging/logging_files.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/logging/metrics.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Metrics and the optional packet fields stay at their defaults, so a test that needs them sets
// them itself.
TrafficLoggingConfig Both() {
  TrafficLoggingConfig t;
  t.Enabled = true;
  t.EnabledRemoteSyslog = true;
  t.RemoteSyslogServer = "192.0.2.7";
  t.RemoteSyslogServerPort = 1514;
  t.EnabledInfluxDB = true;
  return t;
}

TEST(SyslogRuleText, OptionalFieldsFollowTheFixedPartInTheirOrder) {
  TrafficLoggingConfig t = Both();
  t.InterfaceIN = t.MARK = true;
  const std::string text = SyslogRuleText(t);
  EXPECT_THAT(text, HasSubstr("PROTO=%$.PROTO% IN=%$.IN% MARK=%$.MARK%\\n\")"));
  // InfluxDB's line protocol counts time in nanoseconds by default; the nine zeros turn the unix
  // seconds before them into that.
  EXPECT_THAT(text, HasSubstr("DPT=%$.DPT%,IN=%$.IN%,MARK=%$.MARK% count=1i %timegenerated:::date-unixtimestamp%000000000\\n\")"));
  EXPECT_THAT(text, HasSubstr("\t# Interface IN\n\tset $.IN = replace(re_extract($msg, ' IN=[^ ]+', 0, '-', 0), ' IN=', '');\n"));
  EXPECT_THAT(text, Not(HasSubstr("$.TOS")));
  EXPECT_THAT(text, HasSubstr("\taction(type=\"omfwd\" target=\"192.0.2.7\" port=\"1514\" protocol=\"udp\" template=\"syslog\")\n"
                              "\t# InfluxDB output via telegraf\n"
                              "\taction(type=\"omfwd\" target=\"127.0.0.1\" port=\"8094\" protocol=\"udp\" template=\"influxdb\")\n"
                              "\tstop\n}\n"));
}

TEST(SyslogRuleText, RemoteSyslogAloneHasOnlyItsTemplateAndAction) {
  TrafficLoggingConfig t = Both();
  t.EnabledInfluxDB = false;
  const std::string text = SyslogRuleText(t);
  EXPECT_THAT(text, HasSubstr("template(name=\"syslog\""));
  EXPECT_THAT(text, Not(HasSubstr("influxdb")));
  EXPECT_THAT(text, HasSubstr("target=\"192.0.2.7\""));
}

TEST(TelegrafConfText, ValuesCannotEndTheirStringsAndMetricsAddTheHttpInput) {
  TrafficLoggingConfig t = Both();
  t.InfluxDBToken = "to\"ken\\";
  t.InfluxDBBucket = "b\tx";
  // The map is pasted as code into the script between ''' marks, so its quotes must arrive
  // unescaped, unlike those in the token.
  const TelegrafHost host{"vpn.example.net", "8098", "ip_map = {\"10.8.0.2\": \"alice\"}"};
  std::string text = TelegrafConfText(t, host);
  EXPECT_THAT(text, HasSubstr("  token = \"to\\\"ken\\\\\"\n"));
  EXPECT_THAT(text, HasSubstr("  bucket = \"b\\tx\"\n"));
  EXPECT_THAT(text, HasSubstr("  hostname = \"vpn.example.net\"\n"));
  EXPECT_THAT(text, HasSubstr("source = '''\nip_map = {\"10.8.0.2\": \"alice\"}\ndef apply(metric):\n"));
  EXPECT_THAT(text, Not(HasSubstr("[[inputs.http]]")));
  t.EnabledMetrics = true;
  text = TelegrafConfText(t, host);
  EXPECT_THAT(text, HasSubstr("[[inputs.http]]\n  urls = [\"http://127.0.0.1:8098/metrics\"]\n"));
}

TEST(PatchedRateLimit, ChangesOnlyTheFirstModuleLineAndOnlyOnce) {
  const std::string twice = "module(load=\"imuxsock\")\nmodule(load=\"imuxsock\")\n";
  auto patched = PatchedRateLimit(twice);
  ASSERT_TRUE(patched);
  EXPECT_EQ(*patched,
            "module(load=\"imuxsock\" SysSock.RateLimit.Interval=\"0\" SysSock.RateLimit.Burst=\"0\")\n"
            "module(load=\"imuxsock\")\n");
  // The patched text still has a plain second module line, yet a second call finds nothing to do,
  // so repeated calls do not work their way down the file.
  EXPECT_FALSE(PatchedRateLimit(*patched));
  EXPECT_FALSE(PatchedRateLimit("module(load=\"imklog\")\n"));
}

TEST(EscapeTag, PutsABackslashBeforeBlanksCommasAndEqualsSigns) {
  // In line protocol a blank, a comma or an equals sign would otherwise end the tag or its key.
  EXPECT_EQ(escapeTag("my net,a=b"), "my\\ net\\,a\\=b");
  EXPECT_EQ(escapeTag("office-1"), "office-1");
}

}  // namespace
}  // namespace corvatel
