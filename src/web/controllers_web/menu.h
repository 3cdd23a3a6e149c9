// The console's navigation menu: the one static table `MenuDefinition` and
// `filterItems`, which cuts it down to what one user may open.
//
// The menu only decides what a user is offered; each page route has its own
// guard, and a few entries ask for another permission than their page's
// guard (creating needs the write right; the integrity check is shown to
// firewall readers). The table is a constant shared by every request without
// a lock; filtering takes the permission groups' read lock once per entry it
// tests, through HasPermission.
#pragma once

#include <string>
#include <vector>

#include "corvatel/accounts/accounts.h"

namespace corvatel {

// One node of the menu: a link, a group (it has children), or a divider
// inside a group (every other field empty).
struct MenuItem {
  std::string Title;
  std::string URL;
  std::string Icon;  // no entry sets one, and the header draws none
  // Needed to see the entry; empty: every logged-in user sees it.
  std::string Permission;
  std::vector<MenuItem> Children;
  bool Divider = false;
  bool External = false;  // the link opens in a new browser tab
};

extern const std::vector<MenuItem> MenuDefinition;

// The entries of `items` that `user` may see, in order. An entry whose
// permission the user lacks is dropped with its children; a group keeps its
// permitted children without dividers at either end or two in a row, and is
// dropped when none is left. Builds new nodes; `items` is not changed.
std::vector<MenuItem> filterItems(const std::vector<MenuItem>& items, const User& user);

}  // namespace corvatel
