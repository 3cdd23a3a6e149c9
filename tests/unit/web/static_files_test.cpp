/*
 * Checks the static file routes and the embedded files behind them. The route tests send a GET
 * built by hand through a Router and compare the answer with the bytes read directly from
 * frontendFS. Other tests search the embedded libraries for marker texts, or build a small
 * FrontendFS of their own to check lookup and listing. The text of robots.txt comes from the
 * system settings instead, so its test first moves the data directory to a temporary one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "corvatel/system/system_settings.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "web/frontend_fs.h"
#include "web/router.h"
#include "web/static_routes.h"

namespace corvatel::web {
namespace {

using corvatel::testing::ScopedSettings;
using corvatel::testing::TempDir;

// A missing file reads as empty text here, so a test that compares contents has to rule out
// emptiness itself, or two empty texts would count as a match.
std::string Embedded(const std::string& path) {
  auto data = frontendFS.Read(path);
  return data ? std::string(*data) : std::string();
}

// Each test gets its own router, with the static routes registered before its body runs.
class StaticRoutesTest : public ::testing::Test {
 protected:
  StaticRoutesTest() { RegisterStaticRoutes(router_); }

  // An empty tag means that no If-None-Match header is sent at all, not one with an empty value.
  Response Get(const std::string& path, const std::string& if_none_match = "") {
    Request request;
    request.method = "GET";
    request.path = path;
    if (!if_none_match.empty()) request.headers.emplace("If-None-Match", if_none_match);
    Response response;
    Context context(request, response);
    router_.Dispatch(context);
    return response;
  }

  Router router_;
};

TEST_F(StaticRoutesTest, ServesEmbeddedFilesWithTypeTagAndLifetime) {
  struct Case {
    std::string url, file, content_type, cache_control;
  };
  // The login style sheet may be cached for a day (86400 seconds), the vendor files and the icon
  // for 365 days (31536000 seconds).
  const std::vector<Case> cases = {
      {"/css/login.css", "frontend/css/login.css", "text/css; charset=utf-8",
       "public, max-age=86400"},
      {"/vendor/bootstrap.min.css", "frontend/vendor/bootstrap.min.css", "text/css; charset=utf-8",
       "public, max-age=31536000"},
      {"/vendor/jquery-3.7.1.min.js", "frontend/vendor/jquery-3.7.1.min.js",
       "application/javascript; charset=utf-8", "public, max-age=31536000"},
      {"/vendor/fonts/bootstrap-icons.woff", "frontend/vendor/fonts/bootstrap-icons.woff",
       "font/woff", "public, max-age=31536000"},
      {"/vendor/fonts/bootstrap-icons.woff2", "frontend/vendor/fonts/bootstrap-icons.woff2",
       "font/woff2", "public, max-age=31536000"},
      {"/favicon.svg", "frontend/favicon.svg", "image/svg+xml", "public, max-age=31536000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string bytes = Embedded(c.file);
    ASSERT_FALSE(bytes.empty());
    Response r = Get(c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), bytes);
    // Compares addresses, not contents: the response has to point at the embedded bytes
    // themselves, so a copy with equal bytes would fail.
    EXPECT_EQ(r.lasting_body.data(), frontendFS.Read(c.file)->data()) << "sent from the compiled-in copy";
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.Header("Cache-Control"), c.cache_control);
    EXPECT_EQ(r.Header("ETag"), computeETag(bytes));
  }
}

TEST_F(StaticRoutesTest, ETagIsTheQuotedSha256OfTheBytes) {
  // The hash is written as 64 lower-case hex digits, and the quotes are part of the tag.
  EXPECT_EQ(computeETag("abc"),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(computeETag(""),
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
}

TEST_F(StaticRoutesTest, MatchingIfNoneMatchAnswers304WithoutBody) {
  std::string etag = Get("/vendor/bootstrap.min.css").Header("ETag");
  // 64 digits and two quotes. This also stops the test if the first answer had no tag, as Get
  // would then send no header.
  ASSERT_EQ(etag.size(), 66u);

  Response r = Get("/vendor/bootstrap.min.css", etag);
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.Body().empty());
  EXPECT_EQ(r.Header("ETag"), etag);
  // The 304 repeats the tag and the lifetime, just as the full answer sends them.
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000");
}

TEST_F(StaticRoutesTest, OnlyAnExactTagMatches) {
  const std::string etag = Get("/favicon.svg").Header("ETag");
  // Takes off the two quotes, which leaves 64 of the 66 characters.
  const std::string unquoted = etag.substr(1, etag.size() - 2);
  // The header is compared as one whole text with the tag. A weak tag, a list with the right tag
  // first or last, a star and the bare digits therefore all get the full answer with status 200.
  for (const std::string& sent :
       {"W/" + etag, etag + ", \"other\"", "\"other\", " + etag, std::string("*"), unquoted}) {
    SCOPED_TRACE(sent);
    Response r = Get("/favicon.svg", sent);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), Embedded("frontend/favicon.svg"));
  }
}

TEST_F(StaticRoutesTest, MissingFileIsABare404) {
  // Besides plain misses, this tries a folder, a name that only begins like a real file, and
  // escaped slashes. Decoded and followed, /css/..%2Ffavicon.svg would lead to the embedded icon,
  // which lies outside the folder of its route.
  for (const char* url : {"/css/missing.css", "/js/missing.js", "/vendor/missing.js",
                          "/vendor/fonts", "/vendor/fonts/missing.woff", "/css/login.css.map",
                          "/css/..%2Ffavicon.svg", "/vendor/..%2F..%2Ffavicon.svg"}) {
    SCOPED_TRACE(url);
    Response r = Get(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.Body().empty());
    // A lifetime on a 404 would let a browser go on treating the file as missing after it had been
    // added.
    EXPECT_FALSE(r.headers.contains("ETag"));
    EXPECT_FALSE(r.headers.contains("Cache-Control"));
    EXPECT_FALSE(r.headers.contains("Content-Type"));
  }
}

TEST_F(StaticRoutesTest, RobotsTextFollowsTheSystemSettings) {
  TempDir dir;
  // Declared after the directory, so it is destroyed before the directory is.
  ScopedSettings settings;
  settings.SetDataDir(dir.path());
  // Has to follow the change of directory, so that the settings are read from the temporary one.
  ASSERT_TRUE(SysConf.Read());

  // Two texts in turn show that the route reads the settings for each request and does not keep
  // the text it first served.
  for (const std::string& text :
       {std::string("User-agent: *\nAllow: /\n"), std::string("User-agent: x\n")}) {
    SystemConfig edited = SysConf.Get();
    edited.RobotsTxt = text;
    EXPECT_TRUE(SysConf.Store(edited).IsDone());

    Response r = Get("/robots.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), text);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.headers.contains("ETag"));
    // With a lifetime, a browser could go on using the old text after the settings had changed.
    EXPECT_FALSE(r.headers.contains("Cache-Control"));
  }
}

// Each library at its pinned version, under the name the pages load it by.
TEST(EmbeddedLibrariesTest, EveryLibraryIsEmbeddedAtItsVersion) {
  struct Case {
    std::string file, marker;
  };
  // Where no version is searched for, the marker is a text typical of the file, such as a class
  // name. For the two fonts it is the four-byte signature of the WOFF and WOFF2 formats. The two
  // spaces in the first marker are meant, since the search is exact.
  const std::vector<Case> cases = {
      {"frontend/vendor/bootstrap.min.css", "Bootstrap  v5.3.3"},
      {"frontend/vendor/bootstrap.bundle.min.js", "Bootstrap v5.3.3"},
      {"frontend/vendor/bootstrap-icons.min.css", "Bootstrap Icons v1.11.3"},
      {"frontend/vendor/fonts/bootstrap-icons.woff", "wOFF"},
      {"frontend/vendor/fonts/bootstrap-icons.woff2", "wOF2"},
      {"frontend/vendor/jquery-3.7.1.min.js", "jQuery v3.7.1"},
      {"frontend/vendor/datatables.min.css", "table.dataTable"},
      // The core and its Bootstrap 5 integration, as one script.
      {"frontend/vendor/datatables.min.js", "DataTables 2.1.8"},
      {"frontend/vendor/datatables.min.js", "DataTables Bootstrap 5 integration"},
      {"frontend/vendor/select2.min.css", ".select2-container"},
      {"frontend/vendor/select2.min.js", "Select2 4.1.0-rc.0"},
      {"frontend/vendor/select2-bootstrap-5-theme.min.css", "Bootstrap 5 theme v1.3.0"},
      {"frontend/vendor/chart.umd.min.js", "Chart.js v4.4.7"},
      {"frontend/vendor/toastr.min.css", "toast-title"},
      {"frontend/vendor/toastr.min.js", "version:\"2.1.4\""},
      {"frontend/vendor/swagger-ui.css", ".swagger-ui"},
      {"frontend/vendor/swagger-ui-bundle.js", "PACKAGE_VERSION:\"5.36.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A file that is not embedded reads as empty text, in which no marker is found, so it fails
    // here too.
    EXPECT_NE(Embedded(c.file).find(c.marker), std::string::npos);
  }
}

// The icon style sheet names its fonts relative to itself: /vendor/ +
// "fonts/..." must be files the fonts route serves.
TEST(EmbeddedLibrariesTest, IconFontsReferencedByTheStyleSheetAreEmbedded) {
  const std::string css = Embedded("frontend/vendor/bootstrap-icons.min.css");
  int found = 0;
  // Goes on one character after the last match, so each reference is visited once.
  for (size_t at = css.find("url(\"fonts/"); at != std::string::npos;
       at = css.find("url(\"fonts/", at + 1)) {
    // Skips the 5 characters of url(" so that the path starts at fonts/. It ends at a question
    // mark or the closing quote: url("fonts/a.woff?v") gives fonts/a.woff.
    size_t start = at + 5;
    std::string relative = css.substr(start, css.find_first_of("?\"", start) - start);
    EXPECT_TRUE(frontendFS.Read("frontend/vendor/" + relative)) << relative;
    ++found;
  }
  // Without this, a missing style sheet or one that quotes its paths differently would pass with
  // nothing checked.
  EXPECT_GT(found, 0);
}

TEST(FrontendFSTest, ReadsFilesByExactPathAndListsByPrefix) {
  // The entry templatesx.html shares its first letters with the templates folder but lies outside
  // it, so a listing that ignored the slash would pick it up.
  static constexpr EmbeddedFile kFiles[] = {
      {"frontend/css/a.css", "a"},         {"frontend/favicon.svg", "icon"},
      {"frontend/templates/a.html", "ta"}, {"frontend/templates/b.html", "tb"},
      {"frontend/templatesx.html", "x"},
  };
  const FrontendFS fs(kFiles);

  EXPECT_EQ(fs.Read("frontend/templates/b.html"), "tb");
  // Paths are compared as they stand: folders, a slash too many at either end, a dot-dot step and
  // the empty path all find nothing, even where a tidied path would name a file.
  for (const char* path :
       {"frontend/templates", "frontend/templates/", "frontend/css/../favicon.svg",
        "/frontend/favicon.svg", "frontend/favicon.svg/", ""}) {
    EXPECT_FALSE(fs.Read(path)) << path;
  }

  std::vector<std::string> listed;
  for (const EmbeddedFile& f : fs.List("frontend/templates/")) listed.emplace_back(f.path);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"frontend/templates/a.html", "frontend/templates/b.html"}));
  // A prefix that no file has gives an empty list and is not an error.
  EXPECT_TRUE(fs.List("frontend/vendor/").empty());
}

}  // namespace
}  // namespace corvatel::web
