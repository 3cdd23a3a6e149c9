#include "web/controllers_web/pages.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/operations/server_address.h"
#include "corvatel/system/status.h"
#include "corvatel/system/system_settings.h"
#include "web/controllers_web/menu.h"
#include "web/controllers_web/otl_page.h"
#include "web/core/auth.h"
#include "web/templates.h"

namespace corvatel::web {

namespace {

// --- Who is asking ---

// The logged-in caller of a page, or nothing once the answer is written: the
// allow-list's own redirect, or 303 to "/login" without a session. The
// route's guard has checked the permission; this repeats only the login.
std::optional<AuthResult> PageCaller(Context& c) {
  std::optional<AuthResult> caller = WebAuthorize(c);
  if (!caller) return std::nullopt;
  if (!caller->Authenticated) {
    c.Redirect(303, "/login");
    return std::nullopt;
  }
  return caller;
}

// The caller the guard stored, when there is one; else as PageCaller.
std::optional<AuthResult> StoredOrPageCaller(Context& c) {
  const AuthResult* stored = GetAuth(c);
  if (stored != nullptr && stored->Authenticated) return *stored;
  return PageCaller(c);
}

// --- The frame ---

void AddMenuLink(ctemplate::TemplateDictionary& section, const MenuItem& item, const char* external) {
  section.SetValue("title", item.Title);
  section.SetValue("url", item.URL);
  if (item.External) section.ShowSection(external);
}

void AddMenu(ctemplate::TemplateDictionary& header, const std::vector<MenuItem>& menu) {
  for (const MenuItem& item : menu) {
    ctemplate::TemplateDictionary* entry = header.AddSectionDictionary("menu_item");
    if (item.Children.empty()) {
      AddMenuLink(*entry->AddSectionDictionary("menu_link"), item, "link_external");
      continue;
    }
    ctemplate::TemplateDictionary* group = entry->AddSectionDictionary("menu_group");
    group->SetValue("title", item.Title);
    for (const MenuItem& child : item.Children) {
      ctemplate::TemplateDictionary* row = group->AddSectionDictionary("menu_child");
      if (child.Divider) {
        row->ShowSection("child_divider");
      } else {
        AddMenuLink(*row->AddSectionDictionary("child_link"), child, "child_external");
      }
    }
  }
}

// The panel's settings name the console in the browser's tab and choose the
// theme of a user who chose none; with no default either, the browser's
// preference decides (js/theme.js).
void FillHeader(ctemplate::TemplateDictionary& header, const AuthResult& caller, const std::string& title) {
  const SystemConfig settings = SysConf.Get();
  header.SetFilename("Header");
  header.SetValue("title", title);
  header.SetValueAndShowSection("panel_title", settings.PanelTitle, "of_panel");
  header.SetValue("theme", caller.User.Theme.empty() ? settings.DefaultTheme : caller.User.Theme);
  // The session's token never enters a page.
  header.SetValue("session_username", caller.Session.Username);
  header.SetValue("session_ip", caller.Session.Ip);
  AddMenu(header, filterItems(MenuDefinition, caller.User));
}

// --- Full pages ---

struct FullPage {
  std::string_view handler;
  std::string_view template_name;
  std::string_view title;
  // Take the caller the guard stored before authenticating again.
  bool caller_from_guard = false;
};

// clang-format off
constexpr FullPage kFullPages[] = {
    {"NetworkList",               "NetworkList",               "Networks"},
    {"NetworkAdd",                "NetworkAdd",                "Create Network"},
    {"ClientList",                "ClientList",                "Clients"},
    {"ClientAdd",                 "ClientAdd",                 "Add Client"},
    {"ClientOnline",              "ClientOnline",              "Clients Online"},
    {"PeeringPage",               "Peering",                   "Network Peering"},
    {"Wireguard",                 "Wireguard",                 "WireGuard"},
    {"Upstream",                  "Upstream",                  "Upstreams"},
    {"Firewall",                  "Firewall",                  "Firewall"},
    {"Dns",                       "Dns",                       "DNS"},
    {"OtlAdmin",                  "OtlAdmin",                  "One-Time Links"},
    {"Networking",                "Networking",                "Networking"},
    {"SystemConfig",              "SystemConfig",              "System config"},
    {"SystemEnvironment",         "SystemEnvironment",         "Environment Check"},
    {"SystemUsers",               "SystemUsers",               "System Users"},
    {"PermissionGroups",          "PermissionGroups",          "Permission Groups", true},
    {"Monitoring",                "Monitoring",                "Monitoring"},
    {"Backups",                   "Backups",                   "Backups"},
    {"DiagnosticsWireGuard",      "DiagnosticsWireguard",      "Diagnostics: WireGuard"},
    {"DiagnosticsOpenVPN",        "DiagnosticsOpenvpn",        "Diagnostics: OpenVPN"},
    {"DiagnosticsIKEv2",          "DiagnosticsIkev2",          "Diagnostics: IKEv2"},
    {"DiagnosticsTrafficControl", "DiagnosticsTrafficControl", "Diagnostics: Traffic Control"},
    {"DiagnosticsTelegraf",       "DiagnosticsTelegraf",       "Diagnostics: Telegraf"},
    {"DiagnosticsSystem",         "DiagnosticsSystem",         "Diagnostics: System"},
    {"DiagnosticsIntegrity",      "DiagnosticsIntegrity",      "Integrity Check"},
    {"DiagnosticsPanel",          "DiagnosticsPanel",          "Diagnostics: Panel"},
    {"Profile",                   "Profile",                   "Profile"},
    {"ApiPage",                   "ApiTokens",                 "API Tokens"},
    {"ApiDocs",                   "ApiDocs",                   "API Reference"},
};
// clang-format on

void ServeFullPage(Context& c, const FullPage& page) {
  std::optional<AuthResult> caller = page.caller_from_guard ? StoredOrPageCaller(c) : PageCaller(c);
  if (!caller) return;
  RenderPage(c, std::string(page.template_name), *FramedPageData(*caller, std::string(page.title)));
}

// Dashboard cards are chosen on the server: one section per permission the
// caller holds, so the template only shows or hides.
void AddPermissionSections(ctemplate::TemplateDictionary& data, const std::vector<std::string>& permissions) {
  for (const Permission& permission : AllPermissions) {
    if (!hasPermission(permissions, permission.Key)) continue;
    std::string section = "can_" + permission.Key;
    std::replace(section.begin(), section.end(), ':', '_');
    data.ShowSection(section);
  }
}

void Dashboard(Context& c) {
  std::optional<AuthResult> caller = PageCaller(c);
  if (!caller) return;
  std::unique_ptr<ctemplate::TemplateDictionary> data = FramedPageData(*caller, "Dashboard");
  std::vector<std::string> permissions = GetUserPermissions(caller->User);
  AddPermissionSections(*data, permissions);
  RenderPage(c, "Dashboard", *data);
}

// --- Object pages ---

bool ClientExists(const std::string& name) {
  Client client;
  client.Name = ClientName::FromText(name);
  return client.Read();
}

bool NetworkExists(const std::string& name) {
  return SNetworks.WithNetworks([&](const auto& networks) { return networks.contains(name); });
}

bool GroupExists(const std::string& name) { return PermGroups.GetGroup(name).has_value(); }

bool UserExists(const std::string& name) { return Users.GetUser(name).has_value(); }

struct ObjectPage {
  std::string_view handler;
  std::string_view template_name;
  std::string_view title_prefix;
  std::string_view path_param;
  std::string_view data_key;
  std::string_view list_page;  // where an unknown object sends the browser
  bool (*exists)(const std::string& key);
  bool caller_from_guard = false;
};

// clang-format off
constexpr ObjectPage kObjectPages[] = {
    {"NetworkEdit",          "NetworkEdit",          "Edit Network: ",          "name",     "name",      "/network",           NetworkExists},
    {"NetworkFirewallPage",  "NetworkFirewall",      "Network Firewall: ",      "name",     "name",      "/network",           NetworkExists},
    {"NetworkTrafficPage",   "NetworkTraffic",       "Network Traffic: ",       "name",     "name",      "/network",           NetworkExists},
    {"ClientEditPage",       "ClientEdit",           "Edit Client: ",           "name",     "name",      "/client",            ClientExists},
    {"ClientTrafficPage",    "ClientTraffic",        "Traffic: ",               "name",     "name",      "/client",            ClientExists},
    {"SystemUsersEditUser",  "SystemUsersEditUser",  "Edit User: ",             "username", "username",  "/system_users",      UserExists},
    {"PermissionGroupsEdit", "PermissionGroupsEdit", "Edit Permission Group: ", "name",     "groupName", "/permission_groups", GroupExists, true},
};
// clang-format on

void ServeObjectPage(Context& c, const ObjectPage& page) {
  std::optional<AuthResult> caller = page.caller_from_guard ? StoredOrPageCaller(c) : PageCaller(c);
  if (!caller) return;
  std::string key = c.Param(std::string(page.path_param));
  if (!page.exists(key)) {
    c.Redirect(303, std::string(page.list_page));
    return;
  }
  std::unique_ptr<ctemplate::TemplateDictionary> data = FramedPageData(*caller, std::string(page.title_prefix) + key);
  data->SetValue(std::string(page.data_key), key);
  RenderPage(c, std::string(page.template_name), *data);
}

// --- Tab fragments ---

// The network editor's protocol tabs fill one scaffold
// (NetworkEditTabProtocol, which their fragments include as
// PROTOCOL_CARDS): a configuration card and an info card, titled after the
// protocol, which the tab's script finds by their ids.
struct ProtocolCards {
  std::string_view protocol;     // in both cards' titles
  std::string_view icon;         // the configuration card's icon class
  std::string_view card_prefix;  // ids "<prefix>ConfigCard" and "<prefix>InfoCard"
};

constexpr ProtocolCards kWireguardCards{"WireGuard", "bi-hdd-network", "wg"};
constexpr ProtocolCards kOpenVPNCards{"OpenVPN", "bi-shield-lock", "ovpn"};
constexpr ProtocolCards kIKEv2Cards{"IKEv2", "bi-key", "ikev2"};

struct Tab {
  std::string_view word;
  std::string_view template_name;
  // The tab's button on a service page's tab bar.
  std::string_view label = {};
  std::string_view icon = {};
  const ProtocolCards* cards = nullptr;  // a protocol tab's scaffold
};

constexpr Tab kNetworkEditTabs[] = {
    {"main", "NetworkEditTabMain"},
    {.word = "wireguard", .template_name = "NetworkEditTabWireguard", .cards = &kWireguardCards},
    {.word = "openvpn", .template_name = "NetworkEditTabOpenvpn", .cards = &kOpenVPNCards},
    {.word = "ikev2", .template_name = "NetworkEditTabIkev2", .cards = &kIKEv2Cards},
    {"port-forwarding", "NetworkEditTabPortForwarding"},
    {"routes", "NetworkEditTabRoutes"},
    {"firewall", "NetworkEditTabFirewall"},
    {"clients", "NetworkEditTabClients"},
    {"traffic", "NetworkEditTabTraffic"},
    {"tc", "NetworkEditTabTc"},
};

// The WireGuard page reaches its tab of networks as "servers".
constexpr Tab kWireguardTabs[] = {
    {"overview", "WireguardTabOverview"},
    {"servers", "WireguardTabNetworks"},
    {"settings", "WireguardTabSettings"},
    {"online", "WireguardTabOnline"},
    {"client-profiles", "WireguardTabClientProfiles"},
};

// clang-format off
constexpr Tab kOpenVPNTabs[] = {
    {"overview",        "OpenVPNTabOverview",       "Overview",        "bi-speedometer2"},
    {"certificates",    "OpenVPNTabCertificates",   "Certificates",    "bi-patch-check"},
    {"settings",        "OpenVPNTabSettings",       "Settings",        "bi-gear"},
    {"networks",        "OpenVPNTabNetworks",       "Networks",        "bi-diagram-3"},
    {"online",          "OpenVPNTabOnline",         "Online",          "bi-broadcast"},
    {"client-profiles", "OpenVPNTabClientProfiles", "Client Profiles", "bi-person-vcard"},
};

constexpr Tab kIKEv2Tabs[] = {
    {"overview",        "IKEv2TabOverview",         "Overview",          "bi-speedometer2"},
    {"certificates",    "IKEv2TabCertificates",     "Certificates",      "bi-patch-check"},
    {"advanced",        "IKEv2TabAdvanced",         "Advanced Settings", "bi-sliders"},
    {"networks",        "IKEv2TabNetworks",         "Networks",          "bi-diagram-3"},
    {"online",          "IKEv2TabOnline",           "Online",            "bi-broadcast"},
    {"client-profiles", "IKEv2TabClientProfiles",   "Client Profiles",   "bi-person-vcard"},
};
// clang-format on

constexpr Tab kFirewallTabs[] = {
    {"settings", "FirewallTabSettings"},
    {"pre-rules", "FirewallTabPreRules"},
    {"post-rules", "FirewallTabPostRules"},
    {"ipset", "FirewallTabIpset"},
};

struct TabPage {
  std::string_view handler;
  std::span<const Tab> tabs;
  bool of_network;  // the fragment belongs to the network named in the path
};

const TabPage kTabPages[] = {
    {"NetworkEditTab", kNetworkEditTabs, true},
    {"WireguardTab", kWireguardTabs, false},
    {"OpenVPNTab", kOpenVPNTabs, false},
    {"IKEv2Tab", kIKEv2Tabs, false},
    {"FirewallTab", kFirewallTabs, false},
};

void AddProtocolCards(ctemplate::TemplateDictionary& tab, const ProtocolCards& cards) {
  ctemplate::TemplateDictionary* scaffold = tab.AddIncludeDictionary("PROTOCOL_CARDS");
  scaffold->SetFilename("NetworkEditTabProtocol");
  scaffold->SetValue("protocol", std::string(cards.protocol));
  scaffold->SetValue("icon", std::string(cards.icon));
  scaffold->SetValue("card_prefix", std::string(cards.card_prefix));
}

// A fragment is loaded by a page's script, which cannot follow a redirect to
// the login page into a tab pane, so it is answered with a status instead.
void ServeTab(Context& c, const TabPage& page) {
  std::optional<AuthResult> caller = WebAuthorize(c);
  if (!caller) return;
  if (!caller->Authenticated) return c.String(401, "Unauthorized");
  std::string network = c.Param("name");
  if (page.of_network && !NetworkExists(network)) return c.String(404, "Network not found");
  std::string word = c.Param("tab");
  auto tab = std::find_if(page.tabs.begin(), page.tabs.end(), [&](const Tab& t) { return t.word == word; });
  if (tab == page.tabs.end()) return c.String(404, "Tab not found");
  ctemplate::TemplateDictionary data("tab");
  if (page.of_network) data.SetValue("name", network);
  if (tab->cards != nullptr) AddProtocolCards(data, *tab->cards);
  RenderPage(c, std::string(tab->template_name), data);
}

// --- Service pages ---

// The OpenVPN and IKEv2 pages are one template (ServicePage): a card shown
// while the service's packages are missing, and a bar of the service's tab
// fragments, the first one open. The page's scripts find the card, the tab
// area and the bar by ids made from the two names below; the scripts the
// page loads are listed in the template under the section named after the
// service, so that every script a template loads can be checked to exist.
struct ServicePage {
  std::string_view handler;
  std::string_view title;
  std::string_view id_prefix;     // "<prefix>NotInstalled", "<prefix>TabArea"
  std::string_view service;       // "<service>Tabs", "<service>TabPanes"; the scripts' section
  std::string_view missing;       // the card's heading
  std::string_view needs;         // the card's text above the commands
  std::string_view packages;      // what the card's "apt-get install" names
  std::span<const Tab> tabs;
};

const ServicePage kServicePages[] = {
    {"OpenVPN", "OpenVPN", "ovpn", "openvpn", "OpenVPN / easy-rsa not installed",
     "OpenVPN requires the following packages. Install them using:", "openvpn easy-rsa", kOpenVPNTabs},
    {"IKEv2", "IKEv2", "ikev2", "ikev2", "strongSwan not installed", "IKEv2 requires strongSwan. Install it using:",
     "strongswan strongswan-pki libstrongswan-extra-plugins", kIKEv2Tabs},
};

void ServeServicePage(Context& c, const ServicePage& page) {
  std::optional<AuthResult> caller = PageCaller(c);
  if (!caller) return;
  std::unique_ptr<ctemplate::TemplateDictionary> data = FramedPageData(*caller, std::string(page.title));
  data->SetValue("id_prefix", std::string(page.id_prefix));
  data->SetValue("service", std::string(page.service));
  data->SetValue("missing", std::string(page.missing));
  data->SetValue("needs", std::string(page.needs));
  data->SetValue("packages", std::string(page.packages));
  data->ShowSection(std::string(page.service));
  for (const Tab& tab : page.tabs) {
    ctemplate::TemplateDictionary* row = data->AddSectionDictionary("tab");
    bool first = &tab == &page.tabs.front();
    if (first) row->ShowSection("first");
    row->SetValue("selected", first ? "true" : "false");
    row->SetValue("word", std::string(tab.word));
    row->SetValue("label", std::string(tab.label));
    row->SetValue("icon", std::string(tab.icon));
  }
  RenderPage(c, "ServicePage", *data);
}

// --- Redirects ---

// `text` as one path segment: everything but the unreserved characters is
// percent-encoded, so a name can neither leave its segment nor break the
// Location header.
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      encoded += static_cast<char>(ch);
    } else {
      encoded += '%';
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 0x0f];
    }
  }
  return encoded;
}

HandlerFunc RedirectTo(std::string location) {
  return [location = std::move(location)](Context& c) { c.Redirect(303, location); };
}

// The port forwarding lives in a tab of the network editor; whether the
// network exists is for the editor to find out.
void NetworkPortForwardingPage(Context& c) {
  if (!PageCaller(c)) return;
  c.Redirect(303, "/network/edit/" + PathSegment(c.Param("name")) + "#port-forwarding");
}

// --- Downloads ---

// An HTTP date (IMF-fixdate) of `time`.
std::string HttpDate(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Only an archive of the backups folder itself is handed out. The router
// decodes "%2F" inside a segment, so a name with a "/" is refused rather
// than let it climb out of the folder.
bool IsBackupArchiveName(const std::string& name) {
  return name.size() >= 4 && name.ends_with(".zip") && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void BackupsDownload(Context& c) {
  if (!PageCaller(c)) return;
  std::string name = c.Param("filename");
  std::filesystem::path archive = std::filesystem::path(Config.DataDir) / "backups" / name;
  // Anything not sendable goes to the login page, which sends a logged-in
  // user on to the dashboard.
  if (!IsBackupArchiveName(name) || !FileExists(archive)) return c.Redirect(303, "/login");
  Result<std::string> bytes = ReadWholeFile(archive);
  std::error_code error;
  auto modified = std::filesystem::last_write_time(archive, error);
  if (!bytes || error) return c.Redirect(303, "/login");
  Response& answer = c.response();
  answer.SetHeader("Content-Description", "File Transfer");
  answer.SetHeader("Content-Transfer-Encoding", "binary");
  answer.SetHeader("Content-Disposition", "attachment; filename=" + name);
  answer.SetHeader("Last-Modified", HttpDate(std::chrono::file_clock::to_sys(modified)));
  c.Data(200, "application/octet-stream", std::move(*bytes));
}

// The client's WireGuard configuration as a file. It holds the client's
// private key, so no cache may keep it. The lookup checks the name before
// any file is read: an unknown or malformed one goes to the client list.
// A client without a WireGuard configuration (its network has WireGuard
// off, or it has no WireGuard part) gets a 404 with the reason: an empty
// wg0.conf saved as an attachment would look like a broken tunnel.
void ClientDownloadConfig(Context& c) {
  if (!PageCaller(c)) return;
  Client client;
  client.Name = ClientName::FromText(c.Param("name"));
  if (!client.Read()) return c.Redirect(303, "/client");
  if (Outcome known = WireGuardProfileServerKnown(client); !known.IsDone()) return c.String(400, known.message());
  std::string config = client.GetConfigText();
  if (config.empty()) return c.String(404, "WireGuard is not enabled for this client");
  Response& answer = c.response();
  answer.SetHeader("Content-Disposition", "attachment; filename=wg0.conf");
  answer.SetHeader("Cache-Control", "no-store");
  c.Data(200, "text/plain; charset=utf-8", std::move(config));
}

// --- The handler table ---

using PageHandlers = std::map<std::string, HandlerFunc, std::less<>>;

PageHandlers BuildPageHandlers() {
  PageHandlers handlers;
  handlers["Dashboard"] = Dashboard;
  for (const FullPage& page : kFullPages) {
    handlers[std::string(page.handler)] = [&page](Context& c) { ServeFullPage(c, page); };
  }
  for (const ObjectPage& page : kObjectPages) {
    handlers[std::string(page.handler)] = [&page](Context& c) { ServeObjectPage(c, page); };
  }
  for (const ServicePage& page : kServicePages) {
    handlers[std::string(page.handler)] = [&page](Context& c) { ServeServicePage(c, page); };
  }
  for (const TabPage& page : kTabPages) {
    handlers[std::string(page.handler)] = [&page](Context& c) { ServeTab(c, page); };
  }
  // The guards of these routes' groups have run; the pages they stand for
  // are dialogs or tabs of another page.
  handlers["AdvancedSettings"] = RedirectTo("/ikev2#advanced");
  handlers["PermissionGroupsAdd"] = RedirectTo("/permission_groups");
  handlers["SystemUsersAddUser"] = RedirectTo("/system_users");
  handlers["NetworkPortForwardingPage"] = NetworkPortForwardingPage;
  handlers["BackupsDownload"] = BackupsDownload;
  handlers["ClientDownloadConfig"] = ClientDownloadConfig;
  handlers["Otl"] = Otl;
  return handlers;
}

}  // namespace

bool hasPermission(const std::vector<std::string>& permissions, const std::string& permission) {
  return std::any_of(permissions.begin(), permissions.end(),
                     [&](const std::string& held) { return held == permission || held == "*"; });
}

std::unique_ptr<ctemplate::TemplateDictionary> FramedPageData(const AuthResult& caller, const std::string& title) {
  auto data = std::make_unique<ctemplate::TemplateDictionary>("page");
  data->SetValue("title", title);
  data->SetValue("session_username", caller.Session.Username);
  FillHeader(*data->AddIncludeDictionary("HEADER"), caller, title);
  ctemplate::TemplateDictionary* title_bar = data->AddIncludeDictionary("SAVE_TITLE_BAR");
  title_bar->SetFilename("SaveTitleBar");
  title_bar->SetValue("title", title);
  data->AddIncludeDictionary("FOOTER")->SetFilename("Footer");
  return data;
}

void RenderPage(Context& c, const std::string& name, const ctemplate::TemplateDictionary& data) {
  c.Data(200, "text/html; charset=utf-8", RenderTemplate(name, data));
}

HandlerFunc FindPageHandler(std::string_view name) {
  static const PageHandlers handlers = BuildPageHandlers();
  auto found = handlers.find(name);
  return found == handlers.end() ? HandlerFunc() : found->second;
}

void aboutUs(Context& c) {
  std::optional<AuthResult> caller = PageCaller(c);
  if (!caller) return;
  std::unique_ptr<ctemplate::TemplateDictionary> data = FramedPageData(*caller, "About");
  data->SetValue("version", kCorvatelVersion);
  RenderPage(c, "AboutUs", *data);
}

}  // namespace corvatel::web
