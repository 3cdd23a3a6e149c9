// A host's network configuration in a folder of its own: the interfaces
// file, its interfaces.d, os-release and netplan, with the settings and the
// log in the same folder, for the life of the object.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/record_file.h"
#include "corvatel/host_networking/interfaces_file.h"
#include "support/test_folders.h"

namespace corvatel::testing {

class HostNetworkFolder {
 public:
  HostNetworkFolder() {
    std::filesystem::create_directories(folders_ / "interfaces.d");
    std::filesystem::create_directories(folders_ / "netplan");
    SetHostNetworkPaths({folders_ / "interfaces", folders_ / "os-release", folders_ / "netplan"});
  }
  ~HostNetworkFolder() { SetHostNetworkPaths({}); }
  HostNetworkFolder(const HostNetworkFolder&) = delete;
  HostNetworkFolder& operator=(const HostNetworkFolder&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return folders_ / name; }
  // The source line that brings in this folder's interfaces.d.
  std::string SourceLine() const { return "source " + (folders_ / "interfaces.d").string() + "/*"; }

  void Write(const std::string& name, const std::string& text) const { std::ofstream(folders_ / name) << text; }
  std::string Read(const std::string& name) const {
    auto text = ReadWholeFile(folders_ / name);
    return text ? *text : "<missing>";
  }

 private:
  TestFolders folders_;
};

}  // namespace corvatel::testing
