// The settings file corvatel.conf on any text.
//
// Property (a round trip): the settings read from the input, written out as
// the template the panel creates and read again, are the same settings; the
// folders end with "/" and the number settings read as positive numbers.
#include <fstream>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

using corvatel::Configuracion;

// The settings the template writes; the others are never written by the
// panel (a deployment adds their lines itself).
bool SameWrittenSettings(const Configuracion& a, const Configuracion& b) {
  return a.WebPort == b.WebPort && a.WebIP == b.WebIP && a.AllowedWebIP == b.AllowedWebIP &&
         a.AllowedWebIPs == b.AllowedWebIPs && a.LogDir == b.LogDir && a.DataDir == b.DataDir &&
         a.LetsEncrypSSL == b.LetsEncrypSSL && a.Domain == b.Domain &&
         a.DeleteTabsFromConfig == b.DeleteTabsFromConfig && a.SessionTimeout == b.SessionTimeout &&
         a.LogLevel == b.LogLevel && a.TrustedProxies == b.TrustedProxies;
}

void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvatel::testing::TempDir dir;
  const auto file = dir / "corvatel.conf";
  WriteText(file, corvatel::fuzz::AsText(data, size));

  Configuracion read;
  read.Read(file);
  FUZZ_CHECK(read.LogDir.ends_with('/') && read.DataDir.ends_with('/'));
  FUZZ_CHECK(read.GetSessionTimeoutMinutes() > 0 && read.GetNetworkRollbackSeconds() > 0);

  WriteText(file, read.TemplateText());
  Configuracion reread;
  reread.Read(file);
  FUZZ_CHECK(SameWrittenSettings(read, reread));
  return 0;
}
