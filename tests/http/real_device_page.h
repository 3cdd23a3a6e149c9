// What a user takes from a one-time-link page: the section of one protocol,
// found by its heading (the page shows one per protocol, in an order and
// with ids the tests do not rely on), and in it what the page's buttons and
// fields hand over: the files its download buttons save, the rows of its
// credentials table, the configuration text and the QR image.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace corvatel::testing {

// `text` with the character references of HTML replaced by their
// characters, as a browser reads an attribute or an element's text.
inline std::string HtmlUnescaped(std::string_view text) {
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t semicolon = text.find(';', at);
    if (text[at] != '&' || semicolon == std::string_view::npos || semicolon - at > 10) {
      out += text[at++];
      continue;
    }
    const std::string_view name = text.substr(at + 1, semicolon - at - 1);
    if (auto named = kNamed.find(name); named != kNamed.end()) {
      out += named->second;
    } else if (name.size() > 1 && name[0] == '#' && name.find_first_of("0123456789") != std::string_view::npos) {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      // The pages' references stand for ASCII characters only.
      out += static_cast<char>(std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10));
    } else {
      out += text[at++];
      continue;
    }
    at = semicolon + 1;
  }
  return out;
}

// The unescaped value of the attribute `name` of the tag `tag` ("" when it
// has none); values are in double quotes, as the pages write them.
inline std::string AttributeOf(std::string_view tag, const std::string& name) {
  const std::string opening = " " + name + "=\"";
  const size_t at = tag.find(opening);
  if (at == std::string_view::npos) return "";
  const size_t start = at + opening.size();
  return HtmlUnescaped(tag.substr(start, tag.find('"', start) - start));
}

// The text of `html` without its tags, unescaped and trimmed.
inline std::string PlainTextOf(std::string_view html) {
  std::string text;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') inTag = true;
    if (!inTag) text += c;
    if (c == '>') inTag = false;
  }
  return std::string(TrimSpace(HtmlUnescaped(text)));
}

// Each start tag `<name ...>` of `html`, whole, in order.
inline std::vector<std::string_view> StartTags(std::string_view html, const std::string& name) {
  std::vector<std::string_view> tags;
  const std::string opening = "<" + name + " ";
  for (size_t at = html.find(opening); at != std::string_view::npos; at = html.find(opening, at + 1)) {
    tags.push_back(html.substr(at, html.find('>', at) + 1 - at));
  }
  return tags;
}

// The text between `<element ...>` (or `<element>`) and `</element>` of
// each such element, in order; elements of that name are not nested.
inline std::vector<std::string_view> ElementsOf(std::string_view html, const std::string& element) {
  std::vector<std::string_view> found;
  const std::string closing = "</" + element + ">";
  size_t at = 0;
  while ((at = html.find("<" + element, at)) != std::string_view::npos) {
    const char next = at + element.size() + 1 < html.size() ? html[at + element.size() + 1] : '\0';
    const size_t open_end = html.find('>', at);
    const size_t end = html.find(closing, open_end);
    if (open_end == std::string_view::npos || end == std::string_view::npos) break;
    if (next == ' ' || next == '>') found.push_back(html.substr(open_end + 1, end - open_end - 1));
    at = end + closing.size();
  }
  return found;
}

struct PageSection {
  std::map<std::string, std::string> downloads;    // file name → the file's text
  std::map<std::string, std::string> credentials;  // row heading → value
  std::string configText;                          // the <pre> text, "" when none
  std::string qrBase64;                            // the QR image's PNG, "" when none
};

// The section of `protocol` ("WireGuard", "OpenVPN", "IKEv2") on `page`:
// the one whose heading reads that name. Nothing when the page has none.
inline std::optional<PageSection> SectionOf(const std::string& page, const std::string& protocol) {
  for (std::string_view html : ElementsOf(page, "section")) {
    const std::vector<std::string_view> headings = ElementsOf(html, "h2");
    if (headings.empty() || PlainTextOf(headings.front()) != protocol) continue;
    PageSection section;
    for (std::string_view link : StartTags(html, "a")) {
      const std::string file = AttributeOf(link, "data-otl-file");
      if (!file.empty()) section.downloads[file] = AttributeOf(link, "data-otl-text");
    }
    for (std::string_view row : ElementsOf(html, "tr")) {
      const auto heads = ElementsOf(row, "th");
      const auto cells = ElementsOf(row, "td");
      if (heads.size() == 1 && cells.size() == 1) section.credentials[PlainTextOf(heads[0])] = PlainTextOf(cells[0]);
    }
    if (const auto pre = ElementsOf(html, "pre"); !pre.empty()) section.configText = HtmlUnescaped(pre.front());
    for (std::string_view image : StartTags(html, "img")) {
      const std::string source = AttributeOf(image, "src");
      const std::string prefix = "data:image/png;base64,";
      if (source.starts_with(prefix)) section.qrBase64 = TrimSpace(source.substr(prefix.size()));
    }
    return section;
  }
  return std::nullopt;
}

}  // namespace corvatel::testing
