#include "web/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace corvatel::web {

namespace {

constexpr std::string_view kTemplateDir = "frontend/templates/";
constexpr std::string_view kTemplateSuffix = ".html";
constexpr std::string_view kAutoescapeLine = "{{%AUTOESCAPE context=\"HTML\"}}";
constexpr std::string_view kDefineOpen = "{{!define \"";
constexpr std::string_view kDefineClose = "\"}}";

// Blank lines and lines holding only a template marker (the pragma, the
// define comment, section tags, includes) leave no trace; everything else is
// kept as written.
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

// Replaced whole by ParseTemplates before requests are served; frozen, so
// expansion never looks at the disk.
std::unique_ptr<ctemplate::TemplateCache> Templates;

// Redirects std::cerr into a buffer for the lifetime of the object.
class CerrCapture {
 public:
  CerrCapture() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(saved_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // What was written so far, as one line; empties the buffer.
  std::string Take() {
    std::string text = buffer_.str();
    buffer_.str("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

std::string_view NextLine(std::string_view& text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

bool IsTemplateName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The define name of a template file, checking that it opens with the
// auto-escape pragma and the define line.
Result<std::string> TemplateName(std::string_view text) {
  if (NextLine(text) != kAutoescapeLine) {
    return Error{"the first line is not " + std::string(kAutoescapeLine)};
  }
  std::string_view define = NextLine(text);
  if (!define.starts_with(kDefineOpen) || !define.ends_with(kDefineClose) ||
      define.size() < kDefineOpen.size() + kDefineClose.size()) {
    return Error{"the second line is not {{!define \"Name\"}}"};
  }
  define.remove_prefix(kDefineOpen.size());
  define.remove_suffix(kDefineClose.size());
  if (!IsTemplateName(define)) return Error{"bad template name \"" + std::string(define) + "\""};
  return std::string(define);
}

bool IsTemplateFile(std::string_view path) {
  std::string_view name = path.substr(kTemplateDir.size());
  return name.ends_with(kTemplateSuffix) && name.find('/') == std::string_view::npos;
}

Result<void> ParseInto(ctemplate::TemplateCache& cache, const EmbeddedFile& file,
                       std::set<std::string>& names, CerrCapture& reports) {
  std::string_view file_name = file.path.substr(kTemplateDir.size());
  auto fail = [&](const std::string& why) { return Error{std::string(file_name) + ": " + why}; };

  auto name = TemplateName(file.data);
  if (!name) return fail(name.error().message);
  if (!names.insert(*name).second) return fail("template \"" + *name + "\" is defined twice");

  bool parsed = cache.StringToTemplateCache(*name, file.data.data(), file.data.size(), kStrip);
  std::string report = reports.Take();
  if (!parsed) return fail(report.empty() ? "the template does not parse" : report);
  if (!report.empty()) return fail(report);
  return Ok();
}

}  // namespace

Result<void> ParseTemplates() { return ParseTemplates(frontendFS); }

Result<void> ParseTemplates(const FrontendFS& files) {
  auto cache = std::make_unique<ctemplate::TemplateCache>();
  std::set<std::string> names;
  {
    CerrCapture reports;
    for (const EmbeddedFile& file : files.List(kTemplateDir)) {
      if (!IsTemplateFile(file.path)) continue;
      if (auto parsed = ParseInto(*cache, file, names, reports); !parsed) return parsed;
    }
  }
  cache->Freeze();
  Templates = std::move(cache);
  return Ok();
}

std::string RenderTemplate(const std::string& name, const ctemplate::TemplateDictionary& data) {
  std::string page;
  if (!Templates || !Templates->ExpandNoLoad(name, kStrip, &data, nullptr, &page)) {
    throw std::runtime_error("template \"" + name + "\" could not be rendered");
  }
  return page;
}

}  // namespace corvatel::web
