// The text the interfaces writer gives one file, and whether it differs
// from the file as read. For interfaces_file.cpp; stateless.
#pragma once

#include <string>

#include "corvatel/host_networking/interfaces_file.h"

namespace corvatel {

struct RenderedFile {
  std::string text;
  bool touched = false;  // a line of it changed, went, or was added
};

RenderedFile RenderInterfacesFileText(const InterfacesConfig& config, const std::string& file);

}  // namespace corvatel
