// The ifupdown interfaces file, /etc/network/interfaces, with the files its
// "source" and "source-directory" lines bring in: read into `NetIface`
// records and written back whole.
//
// A round trip changes nothing it was not asked to change: every interface
// stays in the file its stanzas stood in (a sourced file is rewritten only
// when its own interfaces changed), the main file keeps its own source lines,
// and every comment line stays with the interface it stands before or
// inside, or at the end of its file. A file this writer produced reads back
// into records that write the same bytes again.
//
// Reader and writer hold no state and take no lock; the read-modify-write of
// a change is serialised by the editing operations (iface_editing.h).
#pragma once

#include <filesystem>
#include <map>
#include <string>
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

// The whole configuration as read: the interfaces in the order their names
// first appear, and what the writer needs to put every line back where it
// came from.
struct InterfacesConfig {
  std::vector<NetIface> interfaces;
  // The main file's source and source-directory lines, trimmed, in order.
  std::vector<std::string> source_lines;
  // Every file those lines brought in, in reading order.
  std::vector<std::string> sourced_files;
  // Comment lines after the last stanza of a file, by file ("" is the main
  // file), joined by line feeds.
  std::map<std::string, std::string> trailing_comments;
};

// Errors: "cannot read PATH: why" for the main file (missing, unreadable, or
// a line over 65,535 bytes). A sourced file that cannot be read, or a pattern
// without matches, contributes nothing.
Result<InterfacesConfig> ReadInterfacesConfig();
// The interfaces alone.
Result<std::vector<NetIface>> ParseInterfacesFile();

// Writes the main file whole (mode 0644, replaced atomically), and every
// sourced file whose interfaces differ from what it holds now. Writes what
// it is given: callers validate first. The first failing write is returned.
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
