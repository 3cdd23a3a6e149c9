// The process's settings file, /etc/corvatel/corvatel.conf, and the one
// process-wide record `Config` read from it.
//
// `Config` is filled by Read() before any other component starts and is only
// read afterwards (the web server may replace an unusable WebIP once, at its
// own start, before it serves). Every field is text; consumers decide what a
// bad value means.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvatel {

inline constexpr const char* kConfigFilePath = "/etc/corvatel/corvatel.conf";

struct Configuracion {
  std::string WebPort;
  std::string WebIP;
  std::string AllowedWebIP;
  // AllowedWebIP split at every ","; entries are not trimmed.
  std::vector<std::string> AllowedWebIPs;
  std::string LogDir;   // always ends with "/" after Read()
  std::string DataDir;  // always ends with "/" after Read()
  std::string LetsEncrypSSL;
  std::string Domain;
  std::string DeleteTabsFromConfig;
  std::string SessionTimeout;
  std::string LogLevel;
  std::string TrustedProxies;
  // Seconds an applied host-network change waits for its confirmation
  // before it is rolled back. Not in the template: a deployment (or a
  // test) that needs another value adds the line itself.
  std::string NetworkRollbackTimeout;
  // Certificate mode: the directory URL of the ACME server (an https URL),
  // and a PEM file of the authorities trusted to reach it (empty: the
  // system's trust store). Not in the template either: the defaults serve
  // the public CA; a test points them at a local server.
  std::string ACMEDirectory;
  std::string ACMECABundle;

  // Resets every field to its default, creates `file` from the commented
  // template when it does not exist, then applies the file's key=value lines.
  // False when a missing file could not be created (the caller logs it: the
  // log itself reads these settings, so this file never writes to it).
  bool Read(const std::filesystem::path& file = kConfigFilePath);

  // Writes the commented template holding the current values, only when
  // `file` does not exist. False when it was missing and could not be
  // created.
  bool write(const std::filesystem::path& file = kConfigFilePath) const;

  // SessionTimeout in minutes; 720 when it is not a positive decimal integer.
  int GetSessionTimeoutMinutes() const;
  // NetworkRollbackTimeout in seconds; 45 when it is not a positive decimal
  // integer.
  int GetNetworkRollbackSeconds() const;

  void SetDefaults();
  // The template text write() puts in a new file.
  std::string TemplateText() const;
};

// The settings of this process.
extern Configuracion Config;

}  // namespace corvatel
