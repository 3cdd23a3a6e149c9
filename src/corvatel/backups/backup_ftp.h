// The FTP side of backups: the connection test of the settings and the
// upload of an archive, through libcurl.
//
// TLS is asked for on every connection (AUTH TLS) and used whenever the
// server offers it, with the server's certificate verified; a server without
// TLS is spoken to in plain FTP. The user name and password go to libcurl as
// options, never into a URL, a log line or a message.
#pragma once

#include <string>

#include "base/outcome.h"
#include "corvatel/backups/backup_settings.h"

namespace corvatel {

// Checks the settings, connects, logs in and changes to FtpPath. Done, or
// refused with the message of the first step that failed.
Outcome TestFtpConnection(const BackupConfig& settings);

// Stores the local file `localPath` as FtpPath + "/" + `name` on the server
// and compares the remote size with the local one. Done, or refused as
// TestFtpConnection.
Outcome UploadToFtp(const BackupConfig& settings, const std::string& localPath, const std::string& name);

// Whether `server` may be written as the host of an FTP URL: a host name or
// an IP address, nothing that would add credentials, a port or a path.
bool IsFtpHost(const std::string& server);

}  // namespace corvatel
