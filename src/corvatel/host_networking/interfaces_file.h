// The ifupdown interfaces file, /etc/network/interfaces, with the files its
// "source" and "source-directory" lines bring in: read into `NetIface`
// records and written back.
//
// The reader reads the file as ifupdown does (interfaces(5)): words are
// separated by any blanks, a line ending in a backslash goes on in the next,
// and every keyword line (iface, mapping, auto, allow-*, rename, source,
// source-directory, no-auto-down, no-scripts) ends the stanza before it,
// wherever it stands and however it is indented; any other line is an option
// of the open stanza.
//
// Nothing of the host's files is lost on the way back. Every line is kept
// with the interface it belongs to (its stanzas and the comment before them)
// or as a line of its file. The writer puts back byte for byte every line of
// an interface that did not change, and every line of the file's own; only a
// changed interface is written anew, in the place of its first stanza, and
// only the names of a changed or deleted interface are taken out of the
// auto and allow-hotplug lines that list it. A file this writer produced
// reads back into records that write the same bytes again.
//
// What the records cannot hold (a second inet stanza, an option given twice,
// options of an inet6 stanza beyond its address, netmask and gateway, a name
// the panel refuses at entry, a file ifupdown itself would not read) is kept
// as it stands and named in `EditRefusal`: a change that would rewrite it is
// refused rather than written.
//
// Reader and writer hold no state and take no lock; the read-modify-write of
// a change is serialised by the editing operations (iface_editing.h).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvatel/host_networking/net_iface.h"

namespace corvatel {

// The fixed paths of the host's network configuration. Tests point them at a
// folder of their own.
struct HostNetworkPaths {
  std::filesystem::path interfaces = "/etc/network/interfaces";
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path netplan_dir = "/etc/netplan";
};

const HostNetworkPaths& NetPaths();
// Replaces the paths for every later call. Not for use while tasks run.
void SetHostNetworkPaths(const HostNetworkPaths& paths);

// One line as ifupdown reads it, byte for byte as it stood: one physical
// line, or several when each but the last ends in a backslash (then joined
// by line feeds). Without its last line feed.
struct InterfacesLine {
  enum class Role {
    kOwn,        // a line of its file: written back as it stands
    kInterface,  // a line of `owner`'s comment or stanzas
    kMarks,      // an auto, allow-auto or allow-hotplug line
  };
  std::string raw;
  Role role = Role::kOwn;
  std::string owner;
  int number = 0;  // of its first physical line, from 1
};

// One file as read: the main file ("" as its path) or a sourced one.
struct InterfacesFile {
  std::string path;
  std::vector<InterfacesLine> lines;  // the main file's without its header
};

// The whole configuration as read: the interfaces in the order their names
// first appear, and every line of every file, so that the writer can put
// each back where it came from.
struct InterfacesConfig {
  std::vector<NetIface> interfaces;
  std::vector<InterfacesFile> files;  // the main file first
  // The interfaces as they were read, by name: the writer rewrites only the
  // ones that differ.
  std::map<std::string, NetIface> as_read;
  // Why no change may be written at all (a line that ifupdown cannot read);
  // empty when changes may be written.
  std::string file_refusal;
  // Why an interface may not be rewritten, by name: the records cannot hold
  // what its lines say, or its name is not one the panel accepts.
  std::map<std::string, std::string> kept_as_is;
};

// The texts a source or source-directory line brings in: each file's path
// and its whole text, in reading order. `argument` is the rest of the line;
// `from` is the path of the file the line stands in.
using SourceExpander = std::function<std::vector<std::pair<std::string, std::string>>(
    std::string_view keyword, std::string_view argument, const std::string& from)>;

// Reads the main file's `text` (at `main_path`, for messages) and the files
// its source lines bring in. Never fails: a line ifupdown would refuse is
// kept and named in `file_refusal`.
InterfacesConfig ParseInterfacesText(std::string_view text, const std::string& main_path,
                                     const SourceExpander& expand);

// Errors: "cannot read PATH: why" for the main file (missing, unreadable, or
// a line over 65,535 bytes). A sourced file that cannot be read, or a
// pattern without matches, contributes nothing.
Result<InterfacesConfig> ReadInterfacesConfig();
// The interfaces alone.
Result<std::vector<NetIface>> ParseInterfacesFile();

// Empty when `config` may be written as it stands; else the user's message
// why not: the file cannot be changed at all, or an interface that the
// change rewrites is one the records cannot hold.
std::string EditRefusal(const InterfacesConfig& config);

// Writes the main file whole (mode 0644, replaced atomically), and every
// sourced file whose text changes. Writes what it is given: callers
// validate first and ask `EditRefusal`. The first failing write is returned.
Result<void> WriteInterfacesConfig(const InterfacesConfig& config);

// The text the writer gives `file` ("" for the main file).
std::string RenderInterfacesFile(const InterfacesConfig& config, const std::string& file);

// The paths that match the shell-style `pattern`, sorted; none when
// nothing matches.
std::vector<std::string> MatchingFiles(const std::string& pattern);

// /etc/os-release names Ubuntu (any case).
bool IsUbuntu();
// An Ubuntu host with `netplan` on the search path and a *.yaml or *.yml
// file in /etc/netplan: the host's interfaces are netplan's.
bool UseNetplan();

}  // namespace corvatel
