// The console's page handlers: page shells rendered from the compiled-in
// templates, the tab fragments of the tabbed pages, a few fixed redirects and
// the backup download. A handler holds no data of its own beyond the page
// data; everything a page shows or changes its script reads and writes over
// the REST API. Handlers keep no state, so any number run at once; the
// lookups of an object page take the store's read lock for the lookup only.
//
// The page data a framed page template sees (ctemplate names):
// - in the page's own template: "title" and the caller's user name
//   "session_username"; on object pages the key from the path under "name",
//   "groupName" or "username";
// - in the dashboard's template as well: for every permission of the
//   registry that hasPermission grants the caller (from GetUserPermissions),
//   the section named by the permission with ":" written "_" and "can_" in
//   front ("network:read" shows {{#can_network_read}}), so that the template
//   decides nothing itself;
// - the page template includes the frame as {{>HEADER}} first and
//   {{>FOOTER}} last; the handler fills both includes, and the title bar
//   with the page's title and a Save button, {{>SAVE_TITLE_BAR}}, which
//   the service pages use;
// - the OpenVPN and IKEv2 pages share the template "ServicePage", which
//   their handler fills from a table of the two services: the not-installed
//   card's ids and texts, the ids named after the service, the section of
//   the service's scripts ("openvpn" or "ikev2"), and
//   one "tab" section per tab fragment ("word", "label", "icon"; the first
//   tab shows the section "first" and has "selected" "true").
// A tab fragment of the network editor sees the network's name under
// "name"; the protocol tabs' fragments include their shared scaffold as
// {{>PROTOCOL_CARDS}}, which the handler fills.
// A script takes a value from a data- attribute of its own script tag
// (data-network-name="{{name}}"): the template engine escapes it for the
// attribute, and the script reads it back as the text it was.
#pragma once

#include <cstring>  // ahead of ctemplate's headers, which use strlen without it
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ctemplate/template_dictionary.h>

#include "web/context.h"
#include "web/core/auth_result.h"

namespace corvatel::web {

// Whether `permissions` holds `permission` exactly or holds "*".
bool hasPermission(const std::vector<std::string>& permissions, const std::string& permission);

// The page data of a framed page for `caller` (authenticated): "title" in
// the page's own dictionary, and the frame's includes filled with the title
// and the panel's title, the caller's theme (or the panel's default theme),
// session and menu; the Save title bar's include is filled with the title.
std::unique_ptr<ctemplate::TemplateDictionary> FramedPageData(const AuthResult& caller,
                                                              const std::string& title);

// Answers 200 with the template `name` rendered with `data`, as HTML.
void RenderPage(Context& c, const std::string& name, const ctemplate::TemplateDictionary& data);

// The page handler the console route table names `name` (`NetworkList`,
// `BackupsDownload`, ...), or an empty function when there is none.
HandlerFunc FindPageHandler(std::string_view name);

// GET /about_us, which has no guard: a caller without a session goes to
// "/login"; anyone logged in sees the About page with the program's version.
void aboutUs(Context& c);

}  // namespace corvatel::web
