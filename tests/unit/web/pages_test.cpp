/*
 * Runs the web console's pages through a router with real sessions and compares status, headers
 * and pieces of the HTML. The fixture first creates a few named objects and a root login; tests
 * then request paths with that token or with one of their own, and some call a handler directly to
 * leave out the guard. Networks, permission groups and settings live in global objects, so the
 * base fixture's setup must run first and its teardown last. Expected markup is compared
 * literally, so a change to a template's wording or spacing may need a change here.
 */
#include "web/controllers_web/pages.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/status.h"
#include "unit/web/console_fixture.h"
#include "web/console_routes.h"
#include "web/core/auth_result.h"
#include "web/frontend_fs.h"

namespace corvatel::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Creates missing parent folders first. Binary mode keeps the bytes exactly as given, and the
// unnamed stream closes at the end of the statement, so the file is complete before the next
// request reads it.
void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The whole console on a router of its own, with the About page, and the
// objects the object pages look up: network "office", client "laptop", user
// "bob" and permission group "ops".
class PagesTest : public corvatel::testing::ConsoleTest {
 protected:
  // The base setup comes first because the steps after it store objects and open sessions. Only
  // root's token is kept: bob is logged in just so that a user of that name exists for the edit
  // page.
  void SetUp() override {
    ConsoleTest::SetUp();
    registerWebRoutes(router_);
    router_.GET("/about_us", aboutUs);
    AddNetwork("office");
    WriteFile(ClientFile(ClientName::FromText("laptop")), "{\"Name\":\"laptop\"}");
    LogIn("bob", {});
    PermGroups.SetGroup({"ops", "", {}});
    root_ = LogIn("root", {"*"});
  }

  void TearDown() override {
    // The networks sit in a global store and have to be removed one by one, before the base
    // fixture takes down what it set up.
    for (const std::string& name : networks_) SNetworks.DeleteNetwork(name);
    ConsoleTest::TearDown();
  }

  // Notes the name as well, so that TearDown removes the network; one stored in another way would
  // stay behind for later tests.
  void AddNetwork(const std::string& name) {
    Network network;
    network.Name = NetworkName::FromText(name);
    SNetworks.SetNetwork(network);
    networks_.push_back(name);
  }

  Response Get(const std::string& path, const std::string& token) { return Send(router_, "GET", path, token); }
  // Uses the root login, which holds every permission, so a test that gives no token is not about
  // access rights.
  Response Get(const std::string& path) { return Get(path, root_); }

  Router router_;
  std::string root_;
  std::vector<std::string> networks_;
};

// Each page must come in the full frame: document type, title, heading, navigation and the delete
// dialog. Raw strings give the heading where it is a trail of links or has an icon, since the
// title is plain text and cannot stand in for it.
TEST_F(PagesTest, EveryFramedPageRendersWithItsTitleAndHeading) {
  struct Case {
    std::string path, title;
    std::string heading = "";  // the title itself when empty
  };
  const std::vector<Case> cases = {
      {"/network", "Networks"},
      {"/network/add", "Create Network", R"(<a href="/network">Networks</a> / Create)"},
      {"/network/edit/office", "Edit Network: office", R"(<a href="/network">Networks</a> / Edit: office)"},
      {"/network/edit/office/firewall", "Network Firewall: office",
       R"(<a href="/network">Networks</a> / <a href="/network/edit/office">office</a> / Firewall)"},
      {"/network/edit/office/traffic", "Network Traffic: office",
       R"(<a href="/network">Networks</a> / <a href="/network/edit/office">office</a> / Traffic)"},
      {"/client", "Clients"},
      {"/client/add", "Add Client", R"(<a href="/client">Clients</a> / Add)"},
      {"/client/edit/laptop", "Edit Client: laptop", R"(<a href="/client">Clients</a> / Edit: laptop)"},
      {"/client/edit/laptop/traffic", "Traffic: laptop",
       R"(<a href="/client">Clients</a> / <a href="/client/edit/laptop">laptop</a> / Traffic)"},
      {"/client/online", "Clients Online"},
      {"/peering", "Network Peering"},
      {"/wireguard", "WireGuard"},
      {"/openvpn", "OpenVPN"},
      {"/ikev2", "IKEv2"},
      {"/upstream", "Upstreams"},
      {"/firewall", "Firewall"},
      {"/dns", "DNS"},
      {"/otl", "One-Time Links"},
      {"/networking", "Networking"},
      {"/system_config", "System config", R"(<i class="bi bi-gear" aria-hidden="true"></i> System Configuration)"},
      {"/system_environment", "Environment Check", R"(<i class="bi bi-cpu" aria-hidden="true"></i> Environment Check)"},
      {"/system_users", "System Users"},
      {"/system_users/edit/bob", "Edit User: bob", R"(<a href="/system_users">System Users</a> / Edit: bob)"},
      {"/permission_groups", "Permission Groups"},
      {"/permission_groups/edit/ops", "Edit Permission Group: ops",
       R"(<a href="/permission_groups">Permission Groups</a> / Edit: ops)"},
      {"/monitoring", "Monitoring"},
      {"/backups", "Backups"},
      {"/diagnostics/wireguard", "Diagnostics: WireGuard"},
      {"/diagnostics/openvpn", "Diagnostics: OpenVPN"},
      {"/diagnostics/ikev2", "Diagnostics: IKEv2"},
      {"/diagnostics/traffic_control", "Diagnostics: Traffic Control"},
      {"/diagnostics/telegraf", "Diagnostics: Telegraf"},
      {"/diagnostics/system", "Diagnostics: System"},
      {"/diagnostics/integrity", "Integrity Check"},
      {"/diagnostics/panel", "Diagnostics: Panel", "Diagnostics: Panel Log"},
      {"/profile", "Profile", R"(<i class="bi bi-person" aria-hidden="true"></i> Profile)"},
      {"/api_tokens", "API Tokens"},
      {"/api_docs", "API Reference", R"(<i class="bi bi-braces" aria-hidden="true"></i> API Reference)"},
      {"/about_us", "About"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response page = Get(c.path);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>")) << page.body.substr(0, 40);
    // "CORVATEL" is the panel title in the fixture's settings; the test of the panel settings
    // shows that this part follows PanelTitle.
    EXPECT_THAT(page.body, HasSubstr("<title>" + c.title + " - CORVATEL</title>"));
    EXPECT_THAT(page.body, HasSubstr("<h1>" + (c.heading.empty() ? c.title : c.heading) + "</h1>"));
    // These two ids mark the frame around a page. The fragment test looks for the dialog's id
    // again, there to make sure that it is absent.
    EXPECT_THAT(page.body, HasSubstr("id=\"mainNav\""));
    EXPECT_THAT(page.body, HasSubstr("id=\"confirmDeleteModal\""));
  }
  // The dashboard is left out of the table and checked by its title alone; its content depends on
  // permissions and has its own test.
  EXPECT_THAT(Get("/").body, HasSubstr("<title>Dashboard - CORVATEL</title>"));
  EXPECT_THAT(Get("/about_us").body, HasSubstr(std::string("v") + kCorvatelVersion));
}

// An edit page for something that does not exist answers with a redirect to the matching list
// instead of an error page. The name ".." must end the same way and not be used as part of a file
// path.
TEST_F(PagesTest, UnknownObjectsSendTheBrowserToTheirList) {
  struct Case {
    std::string path, list;
  };
  const std::vector<Case> cases = {
      {"/network/edit/x", "/network"},
      {"/network/edit/x/firewall", "/network"},
      {"/network/edit/x/traffic", "/network"},
      {"/client/edit/x", "/client"},
      {"/client/edit/x/traffic", "/client"},
      {"/client/edit/..", "/client"},
      {"/system_users/edit/x", "/system_users"},
      {"/permission_groups/edit/x", "/permission_groups"},
  };
  for (const Case& c : cases) {
    Response answer = Get(c.path);
    EXPECT_EQ(answer.status, 303) << c.path;
    EXPECT_EQ(answer.Header("Location"), c.list) << c.path;
  }
}

// Tabs are requested separately and put into a page that already has its frame, so a fragment must
// not bring a second one. A refusal is a short text with status 404.
TEST_F(PagesTest, TabFragmentsRenderAloneForTheirWordsOnly) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // for a refusal
  };
  // The refusals: a known tab of an unknown network, a word in the wrong case, and words the area
  // does not have. "networks" is a tab of OpenVPN and IKEv2 but not of WireGuard, so each area
  // must check against its own list.
  std::vector<Case> cases = {
      {"/network/edit/x/tab/main", 404, "Network not found"},
      {"/network/edit/office/tab/Main", 404, "Tab not found"},
      {"/wireguard/tab/networks", 404, "Tab not found"},
      {"/firewall/tab/rules", 404, "Tab not found"},
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> words = {
      {"/network/edit/office/tab/",
       {"main", "wireguard", "openvpn", "ikev2", "port-forwarding", "routes", "firewall", "clients", "traffic", "tc"}},
      {"/wireguard/tab/", {"overview", "servers", "settings", "online", "client-profiles"}},
      {"/openvpn/tab/", {"overview", "certificates", "settings", "networks", "online", "client-profiles"}},
      {"/ikev2/tab/", {"overview", "certificates", "advanced", "networks", "online", "client-profiles"}},
      {"/firewall/tab/", {"settings", "pre-rules", "post-rules", "ipset"}},
  };
  // Adds one successful case per word to the refusals, with an empty body text, as the loop below
  // compares the text only for refusals.
  for (const auto& [prefix, tab_words] : words) {
    for (const std::string& word : tab_words) cases.push_back({prefix + word, 200, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response answer = Get(c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.body);
      continue;
    }
    EXPECT_THAT(answer.body, Not(HasSubstr("navbar")));
    EXPECT_THAT(answer.body, Not(HasSubstr("confirmDeleteModal")));
  }
}

// The tabs' scripts find their cards by these ids.
TEST_F(PagesTest, ProtocolTabsFillTheSharedScaffoldWithTheirOwnCards) {
  // The configuration header is given with its icon, because the icon differs by protocol. The
  // info header is given as text only, since its icon is the same for the three and is written in
  // the comparison.
  struct Case {
    std::string word, config_card, info_card, config_header, info_header;
  };
  const std::vector<Case> cases = {
      {"wireguard", "wgConfigCard", "wgInfoCard", R"(<i class="bi bi-hdd-network" aria-hidden="true"></i> WireGuard Configuration)",
       "WireGuard Info"},
      {"openvpn", "ovpnConfigCard", "ovpnInfoCard", R"(<i class="bi bi-shield-lock" aria-hidden="true"></i> OpenVPN Configuration)",
       "OpenVPN Info"},
      {"ikev2", "ikev2ConfigCard", "ikev2InfoCard", R"(<i class="bi bi-key" aria-hidden="true"></i> IKEv2 Configuration)", "IKEv2 Info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Response tab = Get("/network/edit/office/tab/" + c.word);
    ASSERT_EQ(tab.status, 200);
    // Header and card body are matched as one piece, including the line break and the six spaces.
    // This ties the id to the right header; two separate searches would also pass with the cards
    // swapped.
    EXPECT_THAT(tab.body, HasSubstr("<div class=\"card-header\">" + c.config_header + "</div>\n"
                                    "      <div class=\"card-body\" id=\"" + c.config_card + "\">"));
    EXPECT_THAT(tab.body, HasSubstr("<div class=\"card-header\"><i class=\"bi bi-info-circle\" aria-hidden=\"true\"></i> " + c.info_header +
                                    "</div>\n      <div class=\"card-body\" id=\"" + c.info_card + "\">"));
  }
}

TEST_F(PagesTest, RedirectOnlyPages) {
  struct Case {
    std::string path, location;
  };
  // The fourth case has an encoded line break in the name. The handler encodes the name again for
  // the address, which is why ":" comes back as "%3A" and the line break stays "%0D%0A", so the
  // name cannot start a new header line.
  const std::vector<Case> cases = {
      // Whether or not the network exists.
      {"/network/port_forwarding/x", "/network/edit/x#port-forwarding"},
      {"/network/port_forwarding/office", "/network/edit/office#port-forwarding"},
      {"/network/port_forwarding/a%0D%0ALocation:%20evil", "/network/edit/a%0D%0ALocation%3A%20evil#port-forwarding"},
      {"/ikev2/advanced_settings", "/ikev2#advanced"},
      {"/system_users/adduser", "/system_users"},
      {"/permission_groups/add", "/permission_groups"},
  };
  for (const Case& c : cases) {
    Response answer = Get(c.path);
    EXPECT_EQ(answer.status, 303) << c.path;
    EXPECT_EQ(answer.Header("Location"), c.location) << c.path;
  }
}

// The guard stands in front of every handler; these answers are for a
// session that ends between the guard's check and the handler's.
TEST_F(PagesTest, HandlersCheckTheSessionThemselves) {
  // The last column depends on the status: the address of the redirect for 303, the body for 401.
  // Whole pages send the browser to the login, while the tab handlers answer with plain text.
  struct Case {
    std::string handler;
    int status;
    std::string location_or_body;
  };
  const std::vector<Case> cases = {
      {"NetworkList", 303, "/login"},           {"Dashboard", 303, "/login"},
      {"NetworkEdit", 303, "/login"},           {"PermissionGroups", 303, "/login"},
      {"PermissionGroupsEdit", 303, "/login"},  {"NetworkPortForwardingPage", 303, "/login"},
      {"BackupsDownload", 303, "/login"},       {"NetworkEditTab", 401, "Unauthorized"},
      {"WireguardTab", 401, "Unauthorized"},
  };
  for (const Case& c : cases) {
    // The request has a client address but no session, and it goes straight to the handler, with
    // neither router nor guard in between.
    Request request;
    request.client_address = corvatel::testing::kConsoleClient;
    Response response;
    Context context(request, response);
    // Normally the router fills these from the path. One set serves all the cases, so a handler
    // may find parameters here that it does not use.
    context.SetParams({{"name", "office"}, {"tab", "main"}, {"filename", "b.zip"}});
    FindPageHandler(c.handler)(context);
    EXPECT_EQ(response.status, c.status) << c.handler;
    EXPECT_EQ(c.status == 303 ? response.Header("Location") : response.body, c.location_or_body) << c.handler;
  }
}

// The request carries no token, so the only source for the caller is the result stored in the
// context. Without it the same two handlers redirect to the login, as the test above shows.
TEST_F(PagesTest, PermissionGroupPagesTakeTheCallerTheGuardStored) {
  AuthResult stored;
  stored.Authenticated = true;
  stored.User = User{"root", "", "", {"admin"}, "", false};
  stored.Session.Username = "root";
  for (const std::string handler : {"PermissionGroups", "PermissionGroupsEdit"}) {
    Request request;
    request.client_address = corvatel::testing::kConsoleClient;
    Response response;
    Context context(request, response);
    context.SetParams({{"name", "ops"}});
    // Takes the place of the guard, which stores its result under this key; it must happen before
    // the handler is called.
    context.Set(kAuthKey, stored);
    FindPageHandler(handler)(context);
    EXPECT_EQ(response.status, 200) << handler;
  }
}

// Only a plain name ending in lower-case ".zip" inside the backups folder is sent. The refused
// files "config", "a.ZIP" and "secret.zip" are really created, so their refusal comes from the
// name and not from a missing file.
TEST_F(PagesTest, BackupArchivesAreSentOnlyFromTheBackupsFolder) {
  const std::filesystem::path data = Config.DataDir;
  WriteFile(data / "backups" / "b.zip", "PK\x03\x04 archive");
  WriteFile(data / "backups" / "a.ZIP", "PK");
  WriteFile(data / "backups" / "config", "{}");
  WriteFile(data / "secret.zip", "PK");

  Response archive = Get("/backups/b.zip");
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.body, "PK\x03\x04 archive");
  EXPECT_EQ(archive.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(archive.Header("Content-Disposition"), "attachment; filename=b.zip");
  EXPECT_EQ(archive.Header("Content-Description"), "File Transfer");
  EXPECT_EQ(archive.Header("Content-Transfer-Encoding"), "binary");
  // Only the ending is compared, because the time itself depends on when the test wrote the file.
  EXPECT_THAT(archive.Header("Last-Modified"), ::testing::EndsWith(" GMT"));

  // An encoded slash does not split the path, so "..%2Fsecret.zip" reaches the handler as one file
  // name and has to be refused there. The last case does the same with a name that leads back into
  // the folder.
  for (const std::string path : {"/backups/config", "/backups/a.ZIP", "/backups/missing.zip",
                                 "/backups/..%2Fsecret.zip", "/backups/backups%2Fb.zip"}) {
    Response refused = Get(path);
    // A refused download goes to the login page even though root's session is valid, so this
    // redirect does not mean that the session has ended.
    EXPECT_EQ(refused.status, 303) << path;
    EXPECT_EQ(refused.Header("Location"), "/login") << path;
  }
}

TEST_F(PagesTest, HostileNamesRenderAsText) {
  // One name tries to close a script element, the other to close a quoted attribute. Between them
  // they cover element text and attribute values, which need different characters escaped.
  const std::string script_name = "</script><script>alert(1)</script>";
  const std::string tag_name = "\"><img src=x onerror=alert(1)>";
  // The fourth argument is the user's theme, which lands in an attribute of the html element; the
  // same text is used as a network name on the next line.
  const std::string token = LogIn(script_name, {"*"}, false, tag_name);
  AddNetwork(tag_name);

  Response list = Get("/network", token);
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt; (192.0.2.10)"));
  EXPECT_THAT(list.body, HasSubstr("data-bs-theme=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""));

  // This is tag_name encoded for a path. It has to decode to exactly that text, or the network
  // would not be found and the answer would be a redirect.
  Response editor = Get("/network/edit/%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", token);
  ASSERT_EQ(editor.status, 200);
  EXPECT_THAT(editor.body,
              HasSubstr("<h1><a href=\"/network\">Networks</a> / Edit: &quot;&gt;&lt;img src=x onerror=alert(1)&gt;</h1>"));
  // The editor's script reads the name from its own tag.
  EXPECT_THAT(editor.body, HasSubstr("<script src=\"/js/network_edit.js\" "
                                     "data-network-name=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\"></script>"));

  // The checks above look at known places. This one searches both pages in full, so a further
  // place that prints a name unescaped is caught as well.
  for (const Response* page : {&list, &editor}) {
    EXPECT_THAT(page->body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(page->body, Not(HasSubstr("<img src=x")));
  }
}

TEST_F(PagesTest, HeaderCarriesTheUsersMenuSessionAndTheme) {
  // With client:read alone the menu keeps the two client lists but loses the entry for adding a
  // client, which this permission does not cover.
  const std::string token = LogIn("operator", {"client:read"}, false, "dark");
  Response page = Get("/client", token);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<html lang=\"en\" data-bs-theme=\"dark\">"));
  EXPECT_THAT(page.body, HasSubstr("<a class=\"dropdown-item\" href=\"/client\">List of clients</a>"));
  EXPECT_THAT(page.body, HasSubstr("<li><hr class=\"dropdown-divider\"></li>"));
  EXPECT_THAT(page.body, HasSubstr("<a class=\"dropdown-item\" href=\"/client/online\">Clients online</a>"));
  EXPECT_THAT(page.body, HasSubstr("<a class=\"nav-link\" href=\"/about_us\">About us</a>"));
  EXPECT_THAT(page.body, Not(HasSubstr("Add client")));
  // The search covers the whole page and not just the menu, so the word must not occur in the
  // page's own content either. That is why the client list is used here and not a page that
  // mentions networks.
  EXPECT_THAT(page.body, Not(HasSubstr("Networks")));
  EXPECT_THAT(page.body, Not(HasSubstr("Diagnostics")));
  EXPECT_THAT(page.body, HasSubstr("operator (192.0.2.10)"));
  EXPECT_THAT(page.body, HasSubstr("<form method=\"POST\" action=\"/logout\""));
  // The session's token never reaches the page.
  EXPECT_THAT(page.body, Not(HasSubstr(token)));
}

// The panel's title names every tab; its default theme stands in for a user
// who chose none, while a user's own choice wins.
TEST_F(PagesTest, PanelSettingsNameTheTabAndThemeUsersWithoutAChoice) {
  // Works on a copy of the settings, which takes effect only when it is stored; the copy is
  // changed and stored a second time below. The angle brackets in the title check that it is
  // escaped like other text.
  SystemConfig settings = SysConf.Get();
  settings.PanelTitle = "Ops <Panel>";
  settings.DefaultTheme = "dark";
  ASSERT_TRUE(SysConf.Store(settings).IsDone());
  const std::string undecided = LogIn("undecided", {"client:read"});
  const std::string chooser = LogIn("chooser", {"client:read"}, false, "light");

  Response page = Get("/client", undecided);
  EXPECT_THAT(page.body, HasSubstr("<title>Clients - Ops &lt;Panel&gt;</title>"));
  EXPECT_THAT(page.body, HasSubstr("<html lang=\"en\" data-bs-theme=\"dark\">"));
  EXPECT_THAT(Get("/client", chooser).body, HasSubstr("<html lang=\"en\" data-bs-theme=\"light\">"));

  // Clearing the default changes the page of a user who is already logged in, so the theme has to
  // be worked out at each request and not fixed at login. With no default and no choice the
  // attribute is still there, but empty.
  settings.DefaultTheme = "";
  ASSERT_TRUE(SysConf.Store(settings).IsDone());
  EXPECT_THAT(Get("/client", undecided).body, HasSubstr("<html lang=\"en\" data-bs-theme=\"\">"));
}

// Checks that the files named in a page can be found in the compiled-in set, so that the console
// does not depend on anything outside the program.
TEST_F(PagesTest, PagesLoadOnlyFilesOfTheCompiledInSet) {
  const std::string page = Get("/network").body;
  int references = 0;
  // The leading space keeps longer attribute names that end the same way, such as data-src, from
  // matching.
  for (const std::string attribute : {" src=\"", " href=\""}) {
    for (size_t at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
      size_t start = at + attribute.size();
      std::string target = page.substr(start, page.find('"', start) - start);
      // Links to other pages, such as "/client", use href too and are skipped. An address outside
      // these folders is skipped as well, but the count at the end then comes out too low if it
      // replaced one of the files.
      bool is_file = target.starts_with("/vendor/") || target.starts_with("/css/") || target.starts_with("/js/") ||
                     target == "/favicon.svg";
      if (!is_file) continue;
      ++references;
      // The set stores its files under "frontend", so "/js/network_edit.js" is looked up as
      // "frontend/js/network_edit.js".
      EXPECT_TRUE(frontendFS.Read("frontend" + target)) << target;
    }
  }
  // Eight style sheets, the icon, eight scripts in the head, the page's own
  // two scripts, and Chart.js and the focus script at the end.
  EXPECT_EQ(references, 21);
}

// The dashboard's template only shows or hides; which cards a user gets is
// decided by the sections the handler shows.
TEST_F(PagesTest, DashboardShowsTheSectionsOfTheCallersPermissions) {
  const std::string probe =
      "{{%AUTOESCAPE context=\"HTML\"}}\n{{!define \"Dashboard\"}}\n{{>HEADER}}\n"
      "{{#can_wireguard_read}}[wireguard]{{/can_wireguard_read}}"
      "{{#can_system_config_read}}[host]{{/can_system_config_read}}"
      "{{#can_system_config_write}}[reload]{{/can_system_config_write}}\n{{>FOOTER}}\n";
  // The header and footer are the real ones, read from the compiled-in set, because the probe
  // includes both and the handler fills them as usual.
  const EmbeddedFile files[] = {
      {"frontend/templates/dashboard.html", probe},
      {"frontend/templates/main_footer.html", *frontendFS.Read("frontend/templates/main_footer.html")},
      {"frontend/templates/main_header.html", *frontendFS.Read("frontend/templates/main_header.html")},
  };
  // The result is only checked for errors and not passed on; the requests below expect the
  // handlers to render from the templates parsed here.
  auto parsed = ParseTemplates(FrontendFS(files));
  ASSERT_TRUE(parsed) << parsed.error().message;

  const std::string wireguard_reader = LogIn("wgreader", {"wireguard:read"});
  const std::string nobody = LogIn("nobody", {});
  Response reader_page = Get("/", wireguard_reader);
  EXPECT_THAT(reader_page.body, HasSubstr("[wireguard]"));
  EXPECT_THAT(reader_page.body, Not(HasSubstr("[host]")));
  // The three markers stand next to each other in the probe, so this one string shows that root
  // gets all of them.
  EXPECT_THAT(Get("/", root_).body, HasSubstr("[wireguard][host][reload]"));
  Response empty = Get("/", nobody);
  // A user without any permission still gets the page, only without the cards; the dashboard
  // neither refuses nor redirects him.
  EXPECT_EQ(empty.status, 200);
  EXPECT_THAT(empty.body, Not(HasSubstr("[wireguard]")));
}

}  // namespace
}  // namespace corvatel::web
