// The console's template set `Templates`: every file "frontend/templates/*.html"
// of `frontendFS`, parsed once at start-up with ctemplate and read-only from
// then on, so any number of requests render from it at once without a lock.
//
// How a template is written:
// - Its first line is {{%AUTOESCAPE context="HTML"}}. ctemplate then escapes
//   every value for the place it lands in (text, attribute, URL, script,
//   style). A file without that line is refused at start-up.
// - Its second line names it, as {{!define "Login"}}. Handlers render and
//   templates include a template by this name (an include {{>HEADER}} gets
//   AddIncludeDictionary("HEADER")->SetFilename("Header")).
// - A block shown only when a value is not empty is a section named after the
//   value, {{#message}}...{{message}}...{{/message}}; the handler sets the
//   value with SetValueAndShowSection("message", text, "message"), which
//   leaves the section hidden for an empty text.
// - Templates hold no script text: every <script> loads a file that the
//   program serves (js/ or vendor/). A value handed to a page script rides
//   in a data- attribute of the script's own tag,
//   <script src="/js/page.js" data-network-name="{{name}}">, and the script
//   reads it through document.currentScript. The escaper applies attribute
//   escaping, so no value can end the attribute, and the script gets the
//   text back as it was.
// - A permission check (show a menu entry or a panel when the user holds a
//   permission key or "*"): the handler decides and shows the section;
//   templates hold no logic of their own.
#pragma once

#include <cstring>  // ahead of ctemplate's headers, which use strlen without it
#include <string>

#include <ctemplate/template_dictionary.h>

#include "base/result.h"
#include "web/frontend_fs.h"

namespace corvatel::web {

// Parses every template of the set into a new `Templates`, replacing the old
// one. The error names the file and carries ctemplate's own report; a
// template that ctemplate had to correct (an explicit modifier weaker than
// its context needs) counts as an error too. ctemplate reports only on
// std::cerr, which this call captures while it runs: call it at start-up,
// before other threads run and before any request.
Result<void> ParseTemplates();
// The same over the templates of `files` (tests hand in their own).
Result<void> ParseTemplates(const FrontendFS& files);

// The template `name` (its define name, "Login") expanded with `data`.
// Throws std::runtime_error when there is no such template or the expansion
// fails, which the web server's failure recovery answers with 500: with the
// templates compiled in, that is a programming error.
std::string RenderTemplate(const std::string& name, const ctemplate::TemplateDictionary& data);

}  // namespace corvatel::web
