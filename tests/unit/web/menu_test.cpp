/*
 * Checks how filterItems cuts a menu tree down to what a user's permissions allow and what becomes
 * of dividers and emptied groups. Outline flattens a tree into one string, so a whole menu can be
 * compared at once. The users come from UserHolding, and small trees are built with Entry and Line
 * where MenuDefinition does not have the shape needed.
 */
#include "web/controllers_web/menu.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvatel/accounts/permissions.h"

namespace corvatel {
namespace {

// A menu as one line: entries joined by "|", a group's children in
// brackets, a divider as "-".
std::string Outline(const std::vector<MenuItem>& items, const char* separator = "|") {
  std::string text;
  for (const MenuItem& item : items) {
    if (!text.empty()) text += separator;
    text += item.Divider ? "-" : item.Title;
    // Every level below the top is joined with commas. Brackets appear only around existing
    // children, so a group kept without any would show as a bare title.
    if (!item.Children.empty()) text += "[" + Outline(item.Children, ",") + "]";
  }
  return text;
}

// With the default empty permission an entry is open to every user.
MenuItem Entry(std::string title, std::string permission = "", std::vector<MenuItem> children = {}) {
  MenuItem item;
  item.Title = std::move(title);
  item.Permission = std::move(permission);
  item.Children = std::move(children);
  return item;
}

MenuItem Line() {
  MenuItem item;
  item.Divider = true;
  return item;
}

// Each user is in one group "menu-<name>" that holds the permissions given.
class MenuTest : public ::testing::Test {
 protected:
  User UserHolding(const std::string& name, std::vector<std::string> permissions) {
    // The user carries only the group's name, and the permissions are stored in PermGroups. Cases
    // therefore use different user names to keep their groups apart.
    PermGroups.SetGroup({"menu-" + name, "", std::move(permissions)});
    return User{name, "", "", {"menu-" + name}, "", false};
  }
};

TEST_F(MenuTest, KeepsWhatTheUserMayOpenAndTidiesTheGroups) {
  struct Case {
    std::string name;
    std::vector<std::string> permissions;
    std::string menu;
  };
  // Write permission does not include read: "clientwriter" gets "Add client" but neither of the
  // two entries that "clientreader" sees.
  const std::vector<Case> cases = {
      {"nothing", {}, "Dashboard|About us"},
      {"clientreader", {"client:read"}, "Dashboard|Clients[List of clients,-,Clients online]|About us"},
      // The divider after "Add client" would end the list.
      {"clientwriter", {"client:write"}, "Dashboard|Clients[Add client]|About us"},
      // The divider before "Peering" would open the list.
      {"peeringreader", {"peering:read"}, "Dashboard|Networks[Peering]|About us"},
      {"diagnostician",
       {"diagnostics:read"},
       "Dashboard|Diagnostics[WireGuard,OpenVPN,IKEv2,-,Traffic Control,Telegraf,System,Panel]|About us"},
      // The integrity check is offered to firewall readers.
      {"firewallreader", {"firewall:read"}, "Dashboard|Diagnostics[Integrity Check]|Settings[Firewall]|About us"},
      {"settingsreader",
       {"otl:read", "backups:read"},
       "Dashboard|Settings[Backups,-,One-time link]|About us"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outline(filterItems(MenuDefinition, UserHolding(c.name, c.permissions))), c.menu) << c.name;
  }
}

TEST_F(MenuTest, EverythingGrantsTheWholeTable) {
  // Equality also requires that MenuDefinition has no divider at the edge of a group and no two in
  // a row, because filtering would tidy those away.
  EXPECT_EQ(Outline(filterItems(MenuDefinition, UserHolding("root", {"*"}))), Outline(MenuDefinition));
}

TEST_F(MenuTest, UserWithoutGroupsGetsOnlyTheOpenEntries) {
  EXPECT_EQ(Outline(filterItems(MenuDefinition, User{"lonely", "", "", {}, "", false})), "Dashboard|About us");
}

TEST_F(MenuTest, DividersCollapseAndAGroupOfDividersDisappears) {
  // Once "Hidden" is gone, "Only lines" holds nothing but dividers and is dropped, and the two
  // dividers in "Runs" meet and become one. "Nested" shows that inner groups are trimmed too.
  // "Closed" vanishes with its open child, because the group's own permission is missing.
  const std::vector<MenuItem> items = {
      Line(),  // top-level dividers are not tidied
      Entry("Only lines", "", {Line(), Entry("Hidden", "none:read"), Line()}),
      Entry("Runs", "", {Entry("A"), Line(), Entry("Hidden", "none:read"), Line(), Entry("B")}),
      Entry("Nested", "", {Entry("Inner", "", {Line(), Entry("C"), Line()})}),
      Entry("Closed", "none:read", {Entry("D")}),
  };
  EXPECT_EQ(Outline(filterItems(items, UserHolding("plain", {}))), "-|Runs[A,-,B]|Nested[Inner[C]]");
}

TEST_F(MenuTest, FilteringLeavesTheTableAsItWas) {
  const std::string before = Outline(MenuDefinition);
  // The narrow menu is made first: if filtering removed entries from the shared table, the wide
  // menu made next would lack them.
  std::vector<MenuItem> narrow = filterItems(MenuDefinition, UserHolding("narrow", {"client:write"}));
  std::vector<MenuItem> wide = filterItems(MenuDefinition, UserHolding("wide", {"*"}));
  EXPECT_EQ(Outline(narrow), "Dashboard|Clients[Add client]|About us");
  EXPECT_EQ(Outline(wide), before);
  EXPECT_EQ(Outline(MenuDefinition), before);
}

}  // namespace
}  // namespace corvatel
