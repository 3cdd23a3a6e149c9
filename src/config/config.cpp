/*
 * Fills the process-wide settings record and creates the commented settings file when there is
 * none. Read() depends on its order: defaults first, then the template written from them, then the
 * file's lines laid over the defaults, and last the fields derived from the result. A known key
 * that the file leaves out therefore keeps its default. The numeric getters parse their text at
 * each call, so a bad number stays in its field as written and only the getter's answer falls
 * back.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>

#include "base/record_file.h"
#include "base/strings.h"

namespace corvatel {

// Its fields are empty strings, not the defaults, until Read() or SetDefaults() has run.
Configuracion Config;

namespace {

// Lines longer than this end the reading; the lines before keep their effect.
constexpr size_t kMaxLineBytes = 65535;

void EnsureTrailingSlash(std::string& dir) {
  // The empty test must come first, since back() on an empty string is undefined.
  if (dir.empty() || dir.back() != '/') dir += '/';
}

}  // namespace

void Configuracion::SetDefaults() {
  WebPort = "8098";
  WebIP = "0.0.0.0";
  AllowedWebIP = "0.0.0.0";
  AllowedWebIPs.clear();
  LogDir = "/var/log/corvatel/";
  DataDir = "/usr/local/corvatel/";
  LetsEncrypSSL = "no";
  Domain = "";
  DeleteTabsFromConfig = "no";
  SessionTimeout = "720";
  LogLevel = "INFO";
  TrustedProxies = "";
  NetworkRollbackTimeout = "45";
  ACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";
  ACMECABundle = "";
}

bool Configuracion::Read(const std::filesystem::path& file) {
  SetDefaults();
  // Written before the file is parsed, so that a new template shows the defaults.
  const bool created = write(file);

  std::ifstream in(file);
  if (!in) return created;

  // Maps the exact, case-sensitive key to the field it sets. A new setting needs an entry here as
  // well as a default; a key not listed is skipped without a message.
  const std::map<std::string_view, std::string*> keys = {
      {"WebPort", &WebPort},
      {"WebIP", &WebIP},
      {"AllowedWebIP", &AllowedWebIP},
      {"LogDir", &LogDir},
      {"DataDir", &DataDir},
      {"LetsEncrypSSL", &LetsEncrypSSL},
      {"Domain", &Domain},
      {"DeleteTabsFromConfig", &DeleteTabsFromConfig},
      {"SessionTimeout", &SessionTimeout},
      {"LogLevel", &LogLevel},
      {"TrustedProxies", &TrustedProxies},
      {"NetworkRollbackTimeout", &NetworkRollbackTimeout},
      {"ACMEDirectory", &ACMEDirectory},
      {"ACMECABundle", &ACMECABundle},
  };
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() > kMaxLineBytes) break;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" separates, so a value may hold more of them: "Domain=a=b" sets "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto it = keys.find(TrimSpace(line.substr(0, eq)));
    // A repeated key takes its last line, and "WebPort=" with nothing after it replaces the
    // default with empty text.
    if (it != keys.end()) *it->second = std::string(TrimSpace(line.substr(eq + 1)));
  }

  AllowedWebIPs = SplitString(AllowedWebIP, ',');
  EnsureTrailingSlash(LogDir);
  EnsureTrailingSlash(DataDir);
  return created;
}

bool Configuracion::write(const std::filesystem::path& file) const {
  struct stat st;
  // Only a file that is certainly absent is created; any other outcome of the
  // query (no permission, say) leaves the host's file alone.
  if (::stat(file.c_str(), &st) == 0 || errno != ENOENT) return true;
  std::error_code ec;
  // The error is not looked at here: when the directory is still missing, the write below fails
  // and its result is what the caller gets.
  std::filesystem::create_directories(file.parent_path(), ec);
  return WriteFileAtomically(file, TemplateText(), kModePublic).ok();
}

// The "(Default: ...)" remarks print the current fields, so they tell the true defaults only when
// SetDefaults() has just run, as it has in Read().
std::string Configuracion::TemplateText() const {
  std::string t;
  auto line = [&t](std::string_view text) {
    t += text;
    t += '\n';
  };
  // The empty line after each value sets it apart from the next setting's remarks.
  auto setting = [&t](std::string_view key, const std::string& value) {
    t += key;
    t += '=';
    t += value;
    t += "\n\n";
  };
  line("# This is the configuration file of the CORVATEL program.");
  line("# If any parameters are not set, the default parameters will be used.");
  line("");
  line("# The port on which the WWW server will be set up. (Default: " + WebPort + ")");
  setting("WebPort", WebPort);
  line("# The IPv4 or IPv6 on which the WWW server will be set up. (Default: " + WebIP + ")");
  setting("WebIP", WebIP);
  line("# The IPv4 or IPv6 address from which you can login to the web console.");
  line("# Supports multiple IPs delimited by comma. (Default: " + AllowedWebIP + ")");
  setting("AllowedWebIP", AllowedWebIP);
  line("# Directory for log files (Default: " + LogDir + ")");
  setting("LogDir", LogDir);
  line("# Directory for data files (Default: " + DataDir + ")");
  setting("DataDir", DataDir);
  line("# SSL certificate support Let's Encrypt yes/no (Default: " + LetsEncrypSSL + ")");
  line("# If this option is enabled, then the panel is accessible on the standard port 443.");
  line("# The port in the non-ssl protocol is not serviced ");
  setting("LetsEncrypSSL", LetsEncrypSSL);
  line("# Domain for SSL certificate generation ");
  line("# Be sure to check that the domain resolves the IP address of this server ");
  setting("Domain", Domain);
  line("# Remove tabs in the Wireguard client configuration.  ");
  line("# Sometimes necessary to support non-official Wireguard clients. ");
  setting("DeleteTabsFromConfig", DeleteTabsFromConfig);
  line("# Session timeout in minutes (Default: " + SessionTimeout + ")");
  setting("SessionTimeout", SessionTimeout);
  line("# Log level: INFO, WARN, ERROR, DEBUG (Default: " + LogLevel + ")");
  setting("LogLevel", LogLevel);
  line("# Trusted proxy IPs (comma-separated). Empty keeps the web server's default proxy handling.");
  line("# Set to 'none' to trust no proxies.");
  setting("TrustedProxies", TrustedProxies);
  return t;
}

namespace {

// A positive decimal integer (an optional "+", then digits only), or
// `fallback`.
int PositiveOr(std::string_view text, int fallback) {
  // std::from_chars takes no leading "+" of its own, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for int sets `ec`, and "45s" stops before the end of the text; both give
  // `fallback`. "-5" parses in full and is turned away by the sign test below.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value > 0 ? value : fallback;
}

}  // namespace

// The fallback repeats the value in SetDefaults(); change the two together, as with the 720 below.
int Configuracion::GetNetworkRollbackSeconds() const { return PositiveOr(NetworkRollbackTimeout, 45); }

int Configuracion::GetSessionTimeoutMinutes() const { return PositiveOr(SessionTimeout, 720); }

}  // namespace corvatel
