/*
 * Checks the page templates from two sides. The rendering tests parse the built-in set first and
 * then compare the HTML that RenderTemplate returns. The file tests scan the raw template text for
 * the addresses it loads, and the parser tests feed ParseTemplates small in-memory file sets to
 * pin down which files it takes and how its errors read.
 */
#include "web/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "web/frontend_fs.h"

namespace corvatel::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string RenderLogin(const std::string& message) {
  ctemplate::TemplateDictionary data("Login");
  // SetValueAndShowSection does nothing for an empty value, so an empty message leaves the whole
  // section out of the page, not just its text.
  data.SetValueAndShowSection("message", message, "message");
  return RenderTemplate("Login", data);
}

class TemplatesTest : public ::testing::Test {
 protected:
  // RenderTemplate finds pages by name in what was parsed, so parsing has to succeed before a test
  // body runs.
  void SetUp() override {
    auto parsed = ParseTemplates();
    ASSERT_TRUE(parsed) << parsed.error().message;
  }
};

TEST_F(TemplatesTest, LoginShowsTheMessageEscaped) {
  std::string page = RenderLogin("<img src=x onerror=alert(1)>");
  EXPECT_THAT(page, HasSubstr("<div class=\"alert alert-danger\" role=\"alert\">"
                              "&lt;img src=x onerror=alert(1)&gt;</div>"));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
}

TEST_F(TemplatesTest, LoginWithoutMessageHasNoAlert) {
  std::string page = RenderLogin("");
  // This searches the whole page, so the word may not turn up in a class name or an attribute
  // either.
  EXPECT_THAT(page, Not(HasSubstr("alert")));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 40);
  EXPECT_THAT(page, HasSubstr("<form method=\"POST\" action=\"/login/\">"));
  EXPECT_THAT(page, HasSubstr("name=\"username\""));
  EXPECT_THAT(page, HasSubstr("name=\"password\""));
}

TEST_F(TemplatesTest, UnknownTemplateThrows) {
  ctemplate::TemplateDictionary data("x");
  EXPECT_THROW(RenderTemplate("NoSuchPage", data), std::runtime_error);
}

// A page loads its styles, scripts and images from this panel only (an
// image inside a data: address loads nothing).
TEST(TemplateFilesTest, PagesLoadNothingFromAnotherHost) {
  // value_start is the index just after the opening quote. "/static/a.css" passes, while
  // "//host/a.css" fails because two slashes name another host. 22 is the length of the data:
  // prefix.
  auto local = [](const std::string& text, size_t value_start) {
    return (text.compare(value_start, 1, "/") == 0 && text.compare(value_start, 2, "//") != 0) ||
           text.compare(value_start, 22, "data:image/png;base64,") == 0;
  };
  for (const EmbeddedFile& file : frontendFS.List("frontend/templates/")) {
    SCOPED_TRACE(std::string(file.path));
    const std::string text(file.data);
    for (size_t at = text.find(" src=\""); at != std::string::npos;
         at = text.find(" src=\"", at + 1)) {
      // 6 is the length of the searched text, from its leading space to the opening quote.
      EXPECT_TRUE(local(text, at + 6)) << text.substr(at, 60);
    }
    for (size_t at = text.find("<link "); at != std::string::npos;
         at = text.find("<link ", at + 1)) {
      size_t href = text.find(" href=\"", at);
      // A link without href gives npos, which is never less than the end of the tag, so it fails
      // here before href + 7 is used. An href that belongs to a later element fails the same way.
      ASSERT_LT(href, text.find('>', at));
      EXPECT_TRUE(local(text, href + 7)) << text.substr(at, 80);
    }
  }
}

// Templates hold no script text: every script element loads a file that the
// program serves, and what a script needs from the page rides in attributes.
TEST(TemplateFilesTest, EveryScriptLoadsAFileOfTheCompiledInSet) {
  const std::string open = "<script", close = "</script>", src = " src=\"";
  for (const EmbeddedFile& file : frontendFS.List("frontend/templates/")) {
    SCOPED_TRACE(std::string(file.path));
    const std::string text(file.data);
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
      size_t tag_end = text.find('>', at);
      ASSERT_NE(tag_end, std::string::npos);
      const std::string tag = text.substr(at, tag_end + 1 - at);
      // The closing tag must follow the opening one directly; even a line break between them
      // counts as script text.
      EXPECT_EQ(text.compare(tag_end + 1, close.size(), close), 0) << tag << " holds script text";
      size_t target = tag.find(src);
      ASSERT_NE(target, std::string::npos) << tag;
      target += src.size();
      const std::string path = tag.substr(target, tag.find('"', target) - target);
      // The path keeps its leading slash, so "/static/a.js" is looked up as
      // "frontend/static/a.js".
      EXPECT_TRUE(frontendFS.Read("frontend" + path)) << path;
    }
  }
}

TEST(ParseTemplatesTest, RefusesBrokenTemplatesNamingTheFile) {
  // The two lines that a template file must start with: the auto-escape mode, then the template's
  // name.
  const std::string head = "{{%AUTOESCAPE context=\"HTML\"}}\n{{!define \"Page\"}}\n";
  struct Case {
    std::string name, text, error;
  };
  // The first three cases break the opening lines, one rule at a time. The last two have a good
  // head and fail in ctemplate itself, whose message is passed on after the file name.
  const std::vector<Case> cases = {
      {"no auto-escape", "{{!define \"Page\"}}\n<p>{{X}}</p>\n",
       "page.html: the first line is not"},
      {"no define line", "{{%AUTOESCAPE context=\"HTML\"}}\n<p>{{X}}</p>\n",
       "page.html: the second line is not"},
      {"bad name", "{{%AUTOESCAPE context=\"HTML\"}}\n{{!define \"a b\"}}\n",
       "page.html: bad template name"},
      {"unclosed section", head + "{{#S}}<p>x</p>\n",
       "page.html: ERROR: Template : ERROR: File ended"},
      {"modifier weaker than its context", head + "<script>var a = {{X:h}};</script>\n",
       "page.html: ERROR: Token: X has missing in-template modifiers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EmbeddedFile files[] = {{"frontend/templates/page.html", c.text}};
    auto parsed = ParseTemplates(FrontendFS(files));
    ASSERT_FALSE(parsed);
    // Only a part is compared, so the wording that follows it may vary.
    EXPECT_THAT(parsed.error().message, HasSubstr(c.error));
  }
}

TEST(ParseTemplatesTest, RefusesTwoTemplatesOfOneName) {
  const std::string text = "{{%AUTOESCAPE context=\"HTML\"}}\n{{!define \"Page\"}}\n<p></p>\n";
  const EmbeddedFile files[] = {{"frontend/templates/a.html", text},
                                {"frontend/templates/b.html", text}};
  auto parsed = ParseTemplates(FrontendFS(files));
  ASSERT_FALSE(parsed);
  // The error names the second file of the list, where the clash shows up, and not the first
  // holder of the name.
  EXPECT_EQ(parsed.error().message, "b.html: template \"Page\" is defined twice");
}

// Only *.html directly in the templates folder is a template.
TEST(ParseTemplatesTest, TakesOnlyHtmlFilesOfTheTemplatesFolder) {
  // The two files that must be skipped hold an unclosed tag, so parsing would fail if either were
  // taken.
  const EmbeddedFile files[] = {
      {"frontend/templates/notes.txt", "{{#broken"},
      {"frontend/templates/page.html",
       "{{%AUTOESCAPE context=\"HTML\"}}\n{{!define \"Page\"}}\n<b>{{X}}</b>\n"},
      {"frontend/templates/sub/x.html", "{{#broken"},
  };
  auto parsed = ParseTemplates(FrontendFS(files));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ctemplate::TemplateDictionary data("Page");
  data.SetValue("X", "a&b");
  // The two head lines leave no output, not even their line breaks, while the break after the body
  // stays.
  EXPECT_EQ(RenderTemplate("Page", data), "<b>a&amp;b</b>\n");
}

}  // namespace
}  // namespace corvatel::web
