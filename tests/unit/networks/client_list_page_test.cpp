// A page of the client list must keep the rows the console's table kept
// when it filtered and ordered in the browser: the filter's word rules
// (phrases, "!" words, case) and the orderings whose keys are not the plain
// texts (bandwidth, ties, downward order).
#include "corvatel/networks/client_list_page.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel {
namespace {

ClientAPIView View(const std::string& name, const std::string& network, const std::string& ipv4,
                   const std::string& status, const std::string& download, const std::string& upload, bool wireguard) {
  ClientAPIView view;
  view.Name = name;
  view.Username = "u_" + name;
  view.NetworkName = network;
  view.IPv4 = ipv4;
  view.Status = status;
  view.BDownload = download;
  view.BUpload = upload;
  view.Protocols.WireGuard = wireguard;
  return view;
}

// In the list's own order: names in byte order.
const std::vector<ClientAPIView> kClients = {
    View("Alpha", "office", "10.8.0.2", "enable", "10", "5", true),
    View("Bravo", "lab", "10.9.0.2", "disable", "0", "0", false),
    View("alpha2", "office", "10.8.0.10", "enable", "5", "", true),
    View("charlie", "lab", "10.9.0.3", "enable", "100", "5", false),
};

std::vector<std::string> Names(const ClientListPage& page) {
  std::vector<std::string> names;
  for (const ClientAPIView& view : page.rows) names.push_back(view.Name);
  return names;
}

ClientListQuery Query(const std::string& search, std::vector<ClientListOrder> order = {}) {
  return {.start = 0, .length = 100, .search = search, .order = std::move(order)};
}

TEST(ClientListPage, TheFilterKeepsRowsHoldingEveryWordAndNoExcludedOne) {
  struct Case {
    std::string search;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"", {"Alpha", "Bravo", "alpha2", "charlie"}},
      {"   ", {"Alpha", "Bravo", "alpha2", "charlie"}},
      {"ALPHA", {"Alpha", "alpha2"}},
      {"lab enable", {"charlie"}},
      {"enable lab", {"charlie"}},
      {"disable", {"Bravo"}},
      {"U_CHAR", {"charlie"}},
      {"10.8.0.1", {"alpha2"}},
      // The protocol flags are searched as words, the bandwidth as shown.
      {"true", {"Alpha", "alpha2"}},
      {"\xE2\x88\x9E", {"Bravo", "alpha2"}},
      {"5M /", {"Alpha", "alpha2", "charlie"}},
      {"\"5M /\"", {"alpha2"}},
      // A quoted phrase is one word, with straight or typographic quotes.
      {"\"10M / 5M\"", {"Alpha"}},
      {"\xE2\x80\x9C"
       "10M / 5M"
       "\xE2\x80\x9D",
       {"Alpha"}},
      {"\"office enable\"", {}},
      // A lone quote is no word; quotes inside a word are dropped.
      {"\"", {"Alpha", "Bravo", "alpha2", "charlie"}},
      {"al\"pha2", {"alpha2"}},
      // "!" excludes rows holding the word, but a single character was
      // never excluded, unless it is a pattern sign.
      {"!lab", {"Alpha", "alpha2"}},
      {"!\"u_alpha\" office", {}},
      {"!a", {"Alpha", "Bravo", "alpha2", "charlie"}},
      {"!-", {"Alpha", "Bravo", "alpha2", "charlie"}},
      {"!.", {}},
      {"alpha !alpha2", {"Alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    const ClientListPage page = PageOfClients(kClients, Query(c.search));
    EXPECT_EQ(page.total, kClients.size());
    EXPECT_EQ(page.filtered, c.kept.size());
    EXPECT_EQ(Names(page), c.kept);
  }
}

TEST(ClientListPage, OrderingComparesTheShownTextsAndKeepsListOrderOnTies) {
  using enum ClientListColumn;
  struct Case {
    std::vector<ClientListOrder> order;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {{}, {"Alpha", "Bravo", "alpha2", "charlie"}},
      {{{Name, false}}, {"Alpha", "alpha2", "Bravo", "charlie"}},
      {{{Name, true}}, {"charlie", "Bravo", "alpha2", "Alpha"}},
      // Text order: "10.8.0.10" before "10.8.0.2".
      {{{IPv4, false}}, {"alpha2", "Alpha", "Bravo", "charlie"}},
      {{{Network, false}, {Name, true}}, {"charlie", "Bravo", "alpha2", "Alpha"}},
      // Equal keys keep the list's order, reversed when the first column
      // runs downwards.
      {{{Network, false}}, {"Bravo", "charlie", "Alpha", "alpha2"}},
      {{{Network, true}}, {"alpha2", "Alpha", "charlie", "Bravo"}},
      {{{WireGuard, false}}, {"Bravo", "charlie", "Alpha", "alpha2"}},
      // Unlimited first, then by the download's and the upload's number.
      {{{Bandwidth, false}}, {"Bravo", "alpha2", "Alpha", "charlie"}},
      {{{Bandwidth, true}}, {"charlie", "Alpha", "alpha2", "Bravo"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    EXPECT_EQ(Names(PageOfClients(kClients, Query("", c.order))), c.rows);
  }
}

// Without an unlimited client the column held plain texts: "100M / 5M"
// before "10M / 5M" before "5M / 5M".
TEST(ClientListPage, BandwidthWithoutAnyUnlimitedClientOrdersAsText) {
  const std::vector<ClientAPIView> limited = {
      View("a", "office", "10.8.0.2", "enable", "5", "5", true),
      View("b", "office", "10.8.0.3", "enable", "100", "5", true),
      View("c", "office", "10.8.0.4", "enable", "10", "5", true),
  };
  const ClientListPage page = PageOfClients(limited, Query("", {{ClientListColumn::Bandwidth, false}}));
  EXPECT_EQ(Names(page), (std::vector<std::string>{"b", "c", "a"}));
}

// A column of numbers only (names, or none) was ordered by the numbers;
// one other text among them makes it a column of texts again.
TEST(ClientListPage, AColumnOfNumbersOrdersByTheirValue) {
  std::vector<ClientAPIView> numbered = {
      View("1001", "office", "10.8.0.2", "enable", "0", "0", true),
      View("20", "office", "10.8.0.3", "enable", "0", "0", true),
      View("999", "office", "10.8.0.4", "enable", "0", "0", true),
      View("0x10", "office", "10.8.0.5", "enable", "0", "0", true),
      View("-5", "office", "10.8.0.6", "enable", "0", "0", true),
      View("2e3", "office", "10.8.0.7", "enable", "0", "0", true),
  };
  const ClientListQuery byName = Query("", {{ClientListColumn::Name, false}});
  EXPECT_EQ(Names(PageOfClients(numbered, byName)),
            (std::vector<std::string>{"-5", "0x10", "20", "999", "1001", "2e3"}));
  numbered.push_back(View("7a", "office", "10.8.0.8", "enable", "0", "0", true));
  EXPECT_EQ(Names(PageOfClients(numbered, byName)),
            (std::vector<std::string>{"-5", "0x10", "1001", "20", "2e3", "7a", "999"}));
}

TEST(ClientListPage, ThePageIsCutFromTheFilteredOrderedRows) {
  ClientListQuery query = Query("enable", {{ClientListColumn::Name, false}});
  query.start = 1;
  query.length = 1;
  ClientListPage page = PageOfClients(kClients, query);
  EXPECT_EQ(page.filtered, 3u);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"alpha2"}));
  query.start = 3;
  page = PageOfClients(kClients, query);
  EXPECT_EQ(page.filtered, 3u);
  EXPECT_TRUE(page.rows.empty());
}

}  // namespace
}  // namespace corvatel
