/*
 * Reading the configuration file is checked from its creation to the values it leaves behind. Each
 * file test writes or omits a file in a temporary folder, calls Read on a fresh object and looks
 * at the fields, which hold text as read. The session timeout is tested without a file, since its
 * text becomes a number only when asked for.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using testing::ScopedSettings;
using testing::TempDir;

std::string Slurp(const std::filesystem::path& p) { return ReadWholeFile(p).value(); }

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// Read opens the file.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Gives each test a folder and settings of its own. The settings are declared after the folder and
// so are destroyed first, while the folder they point into still exists.
class ConfigTest : public ::testing::Test {
 protected:
  // Sends the log into the temporary folder, so that reading a configuration does not need the
  // system's log directory.
  void SetUp() override { settings_.SetLogDir(dir_ / "log"); }
  TempDir dir_;
  ScopedSettings settings_;
};

TEST_F(ConfigTest, MissingFileIsCreatedFromTemplateAndReadsBackAsDefaults) {
  // The "etc" folder does not exist yet, so Read has to create it along with the file.
  auto file = dir_ / "etc" / "corvatel.conf";
  Configuracion c;
  c.Read(file);

  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The text is compared byte for byte, blanks at the ends of lines included. A change to the
  // template must be repeated here.
  const std::string expected =
      "# This is the configuration file of the CORVATEL program.\n"
      "# If any parameters are not set, the default parameters will be used.\n"
      "\n"
      "# The port on which the WWW server will be set up. (Default: 8098)\n"
      "WebPort=8098\n\n"
      "# The IPv4 or IPv6 on which the WWW server will be set up. (Default: 0.0.0.0)\n"
      "WebIP=0.0.0.0\n\n"
      "# The IPv4 or IPv6 address from which you can login to the web console.\n"
      "# Supports multiple IPs delimited by comma. (Default: 0.0.0.0)\n"
      "AllowedWebIP=0.0.0.0\n\n"
      "# Directory for log files (Default: /var/log/corvatel/)\n"
      "LogDir=/var/log/corvatel/\n\n"
      "# Directory for data files (Default: /usr/local/corvatel/)\n"
      "DataDir=/usr/local/corvatel/\n\n"
      "# SSL certificate support Let's Encrypt yes/no (Default: no)\n"
      "# If this option is enabled, then the panel is accessible on the standard port 443.\n"
      "# The port in the non-ssl protocol is not serviced \n"
      "LetsEncrypSSL=no\n\n"
      "# Domain for SSL certificate generation \n"
      "# Be sure to check that the domain resolves the IP address of this server \n"
      "Domain=\n\n"
      "# Remove tabs in the Wireguard client configuration.  \n"
      "# Sometimes necessary to support non-official Wireguard clients. \n"
      "DeleteTabsFromConfig=no\n\n"
      "# Session timeout in minutes (Default: 720)\n"
      "SessionTimeout=720\n\n"
      "# Log level: INFO, WARN, ERROR, DEBUG (Default: INFO)\n"
      "LogLevel=INFO\n\n"
      "# Trusted proxy IPs (comma-separated). Empty keeps the web server's default proxy "
      "handling.\n"
      "# Set to 'none' to trust no proxies.\n"
      "TrustedProxies=\n\n";
  EXPECT_EQ(Slurp(file), expected);

  Configuracion defaults;
  defaults.SetDefaults();
  // Rendering both objects compares the settings the template prints in one step.
  EXPECT_EQ(c.TemplateText(), defaults.TemplateText());
  EXPECT_EQ(c.WebPort, "8098");
  EXPECT_EQ(c.DataDir, "/usr/local/corvatel/");
  EXPECT_EQ(c.AllowedWebIPs, std::vector<std::string>{"0.0.0.0"});
}

TEST_F(ConfigTest, ExistingEmptyFileIsKeptAndDefaultsApply) {
  auto file = dir_ / "corvatel.conf";
  WriteText(file, "");
  Configuracion c;
  c.Read(file);
  // A file that exists is left alone even when empty; the template is written only when there is
  // none.
  EXPECT_EQ(Slurp(file), "");
  EXPECT_EQ(c.WebPort, "8098");
  EXPECT_EQ(c.LogLevel, "INFO");
}

TEST_F(ConfigTest, LinesAreParsedAsTheHostWroteThem) {
  auto file = dir_ / "corvatel.conf";
  WriteText(file,
            "  # a comment\n"
            "webport=1111\n"              // wrong case: ignored
            "WebPort = 2222 \n"
            "WebPort=3333\n"              // last wins
            "Domain=a=b=c\n"              // only the first "=" splits
            "LogDir=\n"                   // empty becomes "/"
            "DataDir=/srv/data\n"         // gets a trailing "/"
            "AllowedWebIP=10.0.0.1, 10.0.0.2\n"
            "NoEqualsHere\n"
            "Unknown=1\n"
            "SessionTimeout=30 # not a comment\n");
  Configuracion c;
  c.Read(file);
  EXPECT_EQ(c.WebPort, "3333");
  EXPECT_EQ(c.Domain, "a=b=c");
  EXPECT_EQ(c.LogDir, "/");
  EXPECT_EQ(c.DataDir, "/srv/data/");
  // The list is split at the comma and not trimmed: the second address keeps its leading blank.
  EXPECT_EQ(c.AllowedWebIPs, (std::vector<std::string>{"10.0.0.1", " 10.0.0.2"}));
  // A "#" opens a comment only at the start of a line; later it is part of the value.
  EXPECT_EQ(c.SessionTimeout, "30 # not a comment");
}

TEST_F(ConfigTest, OverlongLineEndsReadingButEarlierLinesCount) {
  auto file = dir_ / "corvatel.conf";
  // The middle line is 70007 bytes long. It is not cut to fit but dropped, and reading stops
  // there: WebPort before it counts, while WebIP after it keeps its default.
  WriteText(file, "WebPort=1\nDomain=" + std::string(70000, 'x') + "\nWebIP=9.9.9.9\n");
  Configuracion c;
  c.Read(file);
  EXPECT_EQ(c.WebPort, "1");
  EXPECT_EQ(c.Domain, "");
  EXPECT_EQ(c.WebIP, "0.0.0.0");
}

TEST(SessionTimeout, FallsBackTo720UnlessPositiveInteger) {
  // A plus sign is accepted, but a blank, a unit or a fraction makes the whole text invalid, so
  // "12m" gives 720 and not 12.
  const std::pair<std::string, int> cases[] = {
      {"30", 30}, {"+45", 45}, {"", 720}, {"0", 720}, {"-5", 720},
      {"abc", 720}, {"12m", 720}, {"1.5", 720}, {" 30", 720},
  };
  for (const auto& [text, minutes] : cases) {
    Configuracion c;
    c.SessionTimeout = text;
    EXPECT_EQ(c.GetSessionTimeoutMinutes(), minutes) << "SessionTimeout=\"" << text << "\"";
  }
}

}  // namespace
}  // namespace corvatel
