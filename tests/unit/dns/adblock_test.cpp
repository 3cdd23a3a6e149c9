// Ad-block lists: what a list line yields, what never reaches a zone, the
// cache file names, the join with the whitelist, the list and whitelist
// edits on a record, and where a list may be fetched from.
#include "corvatel/dns/adblock.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "corvatel/dns/bind9_files.h"
#include "corvatel/dns/adblock_download.h"
#include "corvatel/dns/adblock_parse.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

TEST(AdBlockParse, EachFormYieldsItsDomain) {
  struct Case {
    const char* line;
    std::optional<std::string> domain;
  };
  const Case cases[] = {
      {"0.0.0.0 ads.host.tld # note", "ads.host.tld"},
      {"127.0.0.1 localhost", std::nullopt},
      {"||ads.host.tld^", "ads.host.tld"},
      {"||ads.host.tld^$important", "||ads.host.tld^$important"},  // plain form; no host name
      {"*.ads.host.tld", "ads.host.tld"},
      {"ads.host.tld extra", std::nullopt},
      {"adshost", std::nullopt},
      {"ADS.Host.TLD", "ads.host.tld"},
      {"ads.host.tld#x", "ads.host.tld"},
      {"  # comment", std::nullopt},
      {"! adblock comment", std::nullopt},
      {"https://ads.host.tld/x", std::nullopt},
      {"0.0.0.0 0.0.0.0", "0.0.0.0"},  // offered, then refused as no host name
  };
  for (const Case& test : cases) EXPECT_EQ(AdBlockCandidate(test.line), test.domain) << test.line;
}

TEST(AdBlockParse, LinesWithZoneSyntaxAreDroppedAndKeptForTheLog) {
  // Line ends are mixed on purpose, and the last line has none: a carriage return must not become
  // part of a name, and the text after the last feed still counts.
  Result<ParsedAdBlockList> parsed = ParseAdBlockList(
      "# a list\r\n"
      "0.0.0.0 one.example.net\r\n"
      "||evil.example.net  CNAME  rpz-passthru.^\n"
      "*.x.example.net;$INCLUDE /etc/bind/rndc.key\n"
      "||two.example.net^\n"
      "0.0.0.0 0.0.0.0\n"
      "||under_score.example.net^\n"
      "one.example.net");
  ASSERT_TRUE(parsed.ok());
  // A repeated domain is kept twice here; removing repeats is left to the join of the lists.
  EXPECT_EQ(parsed->domains, (std::vector<std::string>{"one.example.net", "two.example.net", "one.example.net"}));
  // Dropped lines are kept whole, in the order of the list. The comment line is in neither result,
  // because it never offered a domain.
  EXPECT_EQ(parsed->dropped, (std::vector<std::string>{"||evil.example.net  CNAME  rpz-passthru.^",
                                                       "*.x.example.net;$INCLUDE /etc/bind/rndc.key",
                                                       "0.0.0.0 0.0.0.0", "||under_score.example.net^"}));
  EXPECT_EQ(parsed->droppedCount, 4u);
  // The backslash is escaped as well, so a written \x09 in the output can only come from a tab and
  // not from the same four characters in the list.
  EXPECT_EQ(PrintableLine("a\tb\\c\x01"), "a\\x09b\\x5cc\\x01");
}

TEST(AdBlockParse, StreamedChunksAndTheLineLimit) {
  AdBlockListParser parser;
  // The chunks break inside names, as a download may: "spl" and "it.example.net" must join to one
  // line. The parser therefore has to carry an unfinished line over to the next call.
  ASSERT_TRUE(parser.Feed("0.0.0.0 spl").ok());
  ASSERT_TRUE(parser.Feed("it.example.net\n||b.exa").ok());
  ASSERT_TRUE(parser.Feed("mple.net^").ok());
  // The last line has no line feed, so only this call can complete it and yield b.example.net.
  Result<ParsedAdBlockList> parsed = parser.Finish();
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->domains, (std::vector<std::string>{"split.example.net", "b.example.net"}));

  // A line of exactly the limit is read, though it has no dot and gives no domain. One byte more
  // fails the whole list, even with a good line behind it.
  EXPECT_TRUE(ParseAdBlockList(std::string(kAdBlockMaxLine, 'a') + "\nb.example.net").ok());
  Result<ParsedAdBlockList> tooLong = ParseAdBlockList(std::string(kAdBlockMaxLine + 1, 'a') + "\nb.example.net");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message, "line too long");
}

TEST(AdBlockCache, DistinctNamesNeverShareAFile) {
  // A blank is byte 0x20 and is written as _20. The underscore in a list name must therefore be
  // written differently too, or the list "My_20List" would get the same file.
  EXPECT_EQ(AdBlockCacheFileName("My List"), "My_20List.txt");
  EXPECT_EQ(AdBlockCacheFileName("Lists-2"), "Lists-2.txt");
  // The last two names begin with the same bytes, since é is C3 A9 in UTF-8. The lone C3 is not
  // valid UTF-8 and still needs a file of its own.
  const std::vector<std::string> names = {"My List", "My_List", "My/List", "My_20List", "My__List", "Myé", "My\xc3"};
  std::set<std::string> files;
  for (const auto& name : names) files.insert(AdBlockCacheFileName(name));
  EXPECT_EQ(files.size(), names.size());
  // Without a slash the name cannot lead out of the cache folder.
  EXPECT_EQ(AdBlockCacheFileName("../../etc/x").find('/'), std::string::npos);
}

TEST(AdBlockJoin, DistinctDomainsWithoutTheWhitelistedAndTheirSubdomains) {
  // The whitelist entry is trimmed and put in lower case before it is compared. It removes
  // host.tld and x.host.tld, but xhost.tld stays, because a subdomain must end in ".host.tld" with
  // the dot.
  auto joined = JoinAdBlockDomains({{"ads.example.net", "host.tld", "x.host.tld"}, {"ads.example.net", "xhost.tld"}},
                                   {" Host.TLD "});
  // Compared as sets, so the order of the joined list is left open.
  EXPECT_EQ(std::set<std::string>(joined.begin(), joined.end()),
            (std::set<std::string>{"ads.example.net", "xhost.tld"}));
}

class AdBlockRecordTest : public ::testing::Test {
 protected:
  // Reads the record back from disk, so a test sees what was saved and not just what changed in
  // conf_.
  DnsConf Stored() {
    DnsConf stored;
    EXPECT_TRUE(ReadRecordFile(DnsConfFile(), stored));
    return stored;
  }

  testing::TestFolders folders_;
  DnsConf conf_;
};

// A cache file is read by the parser of a download, whoever wrote it, and
// the zone writer takes host names only: zone directives, records of other
// types and comments never become zone lines.
TEST_F(AdBlockRecordTest, CacheLinesAndZoneLinesAreHostNamesOnly) {
  // Several of these already end in "  CNAME  .", the form of a zone line, so a check of the
  // ending alone would let them through.
  const std::vector<std::string> hostile = {
      "$INCLUDE /etc/shadow  CNAME  .",
      "$GENERATE 1-2000000 x$  CNAME  .",
      "www.bank.example A 192.0.2.66 ;  CNAME  .",
      "evil.example.net. IN NS attacker.example.",
      "; a comment",
      "$TTL 1",
  };
  std::string cache = "ads.example.net\n";
  for (const std::string& line : hostile) cache += line + "\n";
  cache += "track.example.org";
  // The write needs its folder, so that is made first.
  ASSERT_TRUE(MakeDirectories(std::filesystem::path(adblockCacheFile("Mine")).parent_path()));
  ASSERT_TRUE(WriteFileAtomically(adblockCacheFile("Mine"), cache, kModePublic));
  conf_.AdBlockLists = {{"Mine", "https://lists.example.net/a.txt", true, false, 0}};
  adblockCountFromCache(conf_);
  // The count starts at 0 and is taken from the cache: of its eight lines only the first and the
  // last are host names.
  EXPECT_EQ(conf_.AdBlockLists[0].Count, 2);

  std::vector<std::string> domains = hostile;
  domains.insert(domains.end(), {"ads.example.net", "track.example.org"});
  const std::string zone = AdBlockZoneText(domains, std::tm{});
  // The comparison starts behind the first empty line and runs to the end of the text, so any
  // further line after the two good ones would fail it.
  EXPECT_EQ(zone.substr(zone.find("\n\n") + 2), "ads.example.net  CNAME  .\ntrack.example.org  CNAME  .\n");
}

TEST_F(AdBlockRecordTest, BuiltinListsAreMergedByURLAndKeepTheStoredChoice) {
  // The first list is marked builtin in the record although its URL is not among the defaults. The
  // second has a default URL under another name.
  conf_.AdBlockLists = {{"Mine", "https://lists.example.net/a.txt", true, true, 7},
                        {"Renamed", defaultAdBlockLists()[0].URL, false, false, 0}};
  ensureBuiltinLists(conf_);
  // Two stored lists and four builtin ones share one URL, which leaves five.
  ASSERT_EQ(conf_.AdBlockLists.size(), 5u);
  // The mark follows the URL: it is cleared on a list that is not a default one and set on one
  // that is, whatever the record said. Name and enabled state stay as stored.
  EXPECT_FALSE(conf_.AdBlockLists[0].Builtin);
  EXPECT_EQ(conf_.AdBlockLists[1].Name, "Renamed");
  EXPECT_TRUE(conf_.AdBlockLists[1].Builtin);
  EXPECT_FALSE(conf_.AdBlockLists[1].Enabled);
  // Missing builtin lists go behind the stored ones in their default order. The first default is
  // already there as "Renamed", so the second comes next.
  EXPECT_EQ(conf_.AdBlockLists[2].URL, defaultAdBlockLists()[1].URL);

  DnsConf fresh;
  ensureBuiltinLists(fresh);
  int enabled = 0;
  // Adds a bool as 0 or 1, which counts the lists that are on in a new record.
  for (const auto& list : fresh.AdBlockLists) enabled += list.Enabled;
  EXPECT_EQ(fresh.AdBlockLists.size(), 4u);
  EXPECT_EQ(enabled, 2);
}

TEST_F(AdBlockRecordTest, AddingAListChecksInOrderAndStoresNothingWhenRefused) {
  conf_.AdBlockLists = {{"Mine", "https://lists.example.net/a.txt", true, false, 0}};
  struct Case {
    const char* label;
    AdBlockList list;
    std::string message, field;
  };
  // Blank text counts as missing, and names are compared without regard to case. The loopback rows
  // are spellings of one address: 127.1 leaves out the middle zeros, 0177 is octal for 127, and
  // 2130706433 is 127 * 16777216 + 1, or 0x7f000001. A check of the text alone would miss them, so
  // the address has to be worked out first.
  const Case cases[] = {
      {"no name", {" ", "https://x.example.net/", true}, "Name is required", "name"},
      {"no URL", {"New", " ", true}, "URL is required", "url"},
      {"capital scheme", {"New", "HTTP://x.example.net/", true}, "URL must start with http:// or https://", "url"},
      {"ftp", {"New", "ftp://x.example.net/", true}, "URL must start with http:// or https://", "url"},
      {"name differs in case", {"MINE", "https://x.example.net/", true}, "A list with this name already exists", "name"},
      {"same URL", {"New", "https://lists.example.net/a.txt", true}, "A list with this URL already exists", "url"},
      {"line feed in the name", {"New\nline", "https://x.example.net/", true},
       "Name must be at most 64 characters, without control characters", "name"},
      {"loopback", {"New", "http://127.0.0.1:8000/list.txt", true}, kListURLNotAllowed, "url"},
      {"loopback by name", {"New", "http://localhost/list.txt", true}, kListURLNotAllowed, "url"},
      {"IPv6 loopback", {"New", "http://[::1]/list.txt", true}, kListURLNotAllowed, "url"},
      {"cloud metadata", {"New", "http://169.254.169.254/latest", true}, kListURLNotAllowed, "url"},
      {"mapped loopback", {"New", "http://[::ffff:127.0.0.1]/", true}, kListURLNotAllowed, "url"},
      // Forms the HTTP client reads as 127.0.0.1.
      {"short loopback", {"New", "http://127.1:8000/list.txt", true}, kListURLNotAllowed, "url"},
      {"loopback as one number", {"New", "http://2130706433:8000/list.txt", true}, kListURLNotAllowed, "url"},
      {"loopback in hexadecimal", {"New", "http://0x7f000001:8000/list.txt", true}, kListURLNotAllowed, "url"},
      {"loopback in octal", {"New", "http://0177.0.0.1/list.txt", true}, kListURLNotAllowed, "url"},
      {"loopback with a final dot", {"New", "http://127.0.0.1./list.txt", true}, kListURLNotAllowed, "url"},
      {"unspecified as 0", {"New", "http://0/list.txt", true}, kListURLNotAllowed, "url"},
      {"port out of range", {"New", "http://lists.example.net:99999/", true}, kListURLUnreadable, "url"},
      {"blank inside", {"New", "https://x.example.net/a b", true}, "URL must not contain blanks or control characters",
       "url"},
  };
  for (const Case& test : cases) {
    Outcome outcome = AdBlockAddList(conf_, test.list);
    // The word "success" stands for an accepted list, so a row that gets through by mistake fails
    // with a readable difference.
    EXPECT_EQ(outcome.IsDone() ? "success" : outcome.message(), test.message) << test.label;
    EXPECT_EQ(outcome.field(), test.field) << test.label;
  }
  EXPECT_EQ(conf_.AdBlockLists.size(), 1u);
  // No refused list may cause a save, so the record file must not exist until the accepted one
  // below.
  EXPECT_FALSE(std::filesystem::exists(DnsConfFile()));

  ASSERT_TRUE(AdBlockAddList(conf_, {" My List ", " https://x.example.net/hosts ", false, true, 12}).IsDone());
  const DnsConf stored = Stored();
  ASSERT_EQ(stored.AdBlockLists.size(), 2u);
  // Name and URL are stored without the blanks around them.
  EXPECT_EQ(stored.AdBlockLists[1].Name, "My List");
  EXPECT_EQ(stored.AdBlockLists[1].URL, "https://x.example.net/hosts");
  EXPECT_FALSE(stored.AdBlockLists[1].Builtin);
}

TEST_F(AdBlockRecordTest, DeletingAListTakesItsCacheFileAlongButNeverABuiltinOne) {
  ensureBuiltinLists(conf_);
  const std::string builtin = conf_.AdBlockLists[0].Name;
  EXPECT_EQ(AdBlockDeleteList(conf_, builtin).message(), "Cannot delete builtin list");
  ASSERT_TRUE(AdBlockAddList(conf_, {"Mine", "https://x.example.net/hosts", true}).IsDone());
  ASSERT_TRUE(WriteFileAtomically(adblockCacheFile("Mine"), "a.example.net", 0644).ok());
  // Deleting needs the name exactly as stored, unlike adding, which treats MINE and Mine as the
  // same.
  EXPECT_EQ(AdBlockDeleteList(conf_, "mine").message(), "List not found");
  ASSERT_TRUE(AdBlockDeleteList(conf_, "Mine").IsDone());
  EXPECT_FALSE(std::filesystem::exists(adblockCacheFile("Mine")));
  // Adding Mine saved the builtin lists with it, so the record on disk still holds those four
  // after the deletion.
  EXPECT_EQ(Stored().AdBlockLists.size(), 4u);
}

TEST_F(AdBlockRecordTest, WhitelistEntriesAreHostNamesStoredInLowerCase) {
  EXPECT_EQ(AdBlockAddWhitelist(conf_, " ").message(), "Domain is required");
  // The underscore makes it no host name.
  EXPECT_EQ(AdBlockAddWhitelist(conf_, "no_host.example.net").message(), "Must be a valid domain name");
  ASSERT_TRUE(AdBlockAddWhitelist(conf_, " Good.Example.NET ").IsDone());
  // Differs from the first entry in case and blanks only, and is a duplicate because entries are
  // brought to one form before they are compared.
  Outcome again = AdBlockAddWhitelist(conf_, "good.example.net");
  EXPECT_EQ(again.message(), "Domain already in whitelist");
  EXPECT_EQ(again.field(), "domain");
  EXPECT_EQ(Stored().AdBlockWhitelist, (std::vector<std::string>{"good.example.net"}));
  // Deletion does not change the case of its argument, so only the stored lower-case spelling is
  // found.
  EXPECT_EQ(AdBlockDeleteWhitelist(conf_, "Good.example.net").message(), "Domain not found in whitelist");
  ASSERT_TRUE(AdBlockDeleteWhitelist(conf_, "good.example.net").IsDone());
  EXPECT_TRUE(Stored().AdBlockWhitelist.empty());
}

TEST(AdBlockSource, OnlyPublicAddressesServeLists) {
  const IpAddress loopback = *IpAddress::Parse("127.0.0.1");
  const IpAddress publicV4 = *IpAddress::Parse("198.51.100.4");
  // The first flag says that the address belongs to this host, the second that the tests'
  // allowance is on.
  EXPECT_TRUE(AdBlockPeerAllowed(publicV4, 443, false, false));
  EXPECT_FALSE(AdBlockPeerAllowed(publicV4, 443, true, false)) << "an address of this host";
  EXPECT_FALSE(AdBlockPeerAllowed(loopback, 8000, true, false));
  EXPECT_TRUE(AdBlockPeerAllowed(loopback, 8000, true, true)) << "the tests' allowance";
  // The allowance opens loopback only: link-local and unspecified addresses stay refused while it
  // is on, in IPv4 and IPv6 alike.
  EXPECT_FALSE(AdBlockPeerAllowed(*IpAddress::Parse("169.254.169.254"), 80, false, true));
  EXPECT_FALSE(AdBlockPeerAllowed(*IpAddress::Parse("fe80::1"), 80, false, true));
  EXPECT_FALSE(AdBlockPeerAllowed(*IpAddress::Parse("0.0.0.0"), 80, false, true));
  EXPECT_FALSE(AdBlockPeerAllowed(*IpAddress::Parse("::"), 80, false, true));

  // The colons inside the brackets belong to the address, and only the one behind them starts the
  // port. The user part before the "@" must not end up in the host.
  const std::optional<URLTarget> target = ParseURLTarget("https://user@[2001:db8::1]:8443/list?x=1");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "2001:db8::1");
  EXPECT_EQ(target->port, 8443);
  // The colon comes after the slash, so ":1" is part of the path and the port is the default of
  // http.
  EXPECT_EQ(ParseURLTarget("http://lists.example.net/x:1")->port, 80);
  // The short form is written out in full here, so later checks see the same address as the HTTP
  // client.
  EXPECT_EQ(ParseURLTarget("http://127.1:8000/")->host, "127.0.0.1");
  EXPECT_FALSE(ParseURLTarget("http://lists.example.net:99999/"));
}

// A list stored before the rule (or by hand) meets the same check before
// any connection, with the message the add would have given.
TEST(AdBlockSource, ADownloadIsRefusedByTheAddTimeCheck) {
  for (const char* url : {"http://127.1:9/list.txt", "http://2130706433:9/", "http://0x7f000001:9/"}) {
    Result<ParsedAdBlockList> fetched = AdBlockDownloadList(url);
    ASSERT_FALSE(fetched.ok()) << url;
    // The full message is compared because a failed connection would also be an error; only this
    // text shows that the rule refused the URL.
    EXPECT_EQ(fetched.error().message, std::string("download failed: ") + kListURLNotAllowed) << url;
  }
}

}  // namespace
}  // namespace corvatel
