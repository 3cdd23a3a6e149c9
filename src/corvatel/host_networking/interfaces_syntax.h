// How ifupdown reads the lines of an interfaces file (interfaces(5)), shared
// by the reader, the writer and the check that the records hold a stanza
// whole.
//
// Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvatel/host_networking/net_iface.h"

namespace corvatel::ifsyntax {

// One line as ifupdown reads it.
struct LogicalLine {
  std::string raw;      // the physical lines as they stood, joined by line feeds
  std::string content;  // what ifupdown reads: the backslashes that continue it removed
  int number = 0;       // of its first physical line, from 1
};

// The lines of `text`. A comment line never goes on; any other line that
// ends in a backslash goes on in the next. Empty when a physical line is
// longer than 65,535 bytes (`too_long` set).
std::vector<LogicalLine> SplitLines(std::string_view text, bool& too_long);

enum class LineKind {
  kBlank,
  kComment,
  kIface,
  kMapping,
  kMarks,    // auto, allow-auto, allow-hotplug
  kSource,   // source, source-directory, source-dir
  kKeyword,  // every other keyword: rename, no-auto-down, no-scripts, allow-*
  kOption,
};

// The kind of a line from its first word.
LineKind Classify(std::string_view content);

// The managed header lines the writer puts at the top of the main file.
bool IsManagedHeader(std::string_view line);
extern const char* const kHeaderLines[3];

// The key ifupdown's consumers see for an option: bridge_ports is
// bridge-ports, slaves is bond-slaves, post-up is up and pre-down is down.
std::string_view CanonicalOptionKey(std::string_view key);

// Fills the record from one option line of a stanza of `family`.
void ParseIfaceOption(NetIface& iface, std::string_view content, std::string_view family);

// The lines of one interface, written anew: its comment, the auto and
// allow-hotplug lines asked for, and its stanzas, each line ending in a
// line feed.
std::string RenderIfaceBlock(const NetIface& iface, bool with_auto, bool with_hotplug);

// What ifupdown does with the stanzas among `lines` (the lines of one
// interface): for each stanza its iface line's words after the name, then
// its options with their keys made canonical, the options that are not
// hooks sorted. Equal for two sets of lines that bring the interface up and
// down alike.
std::vector<std::string> StanzaMeaning(const std::vector<std::string_view>& lines);

}  // namespace corvatel::ifsyntax
