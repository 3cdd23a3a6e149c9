/*
 * Tests the FTP settings of backups with a session that transfers nothing, and stores an archive
 * with an upload followed by a query of its remote size. An upload first runs the whole connection
 * test, so sending one archive takes three sessions in a row, each on a handle of its own. The
 * sessions share only libcurl's one-time global start. Each failure becomes a refused outcome
 * whose text comes from libcurl's error buffer or, when that is empty, from its result code.
 */
#include "corvatel/backups/backup_ftp.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/validators.h"

namespace corvatel {

namespace {

// Covers the connection phase only, while the transfer limit below spans a whole session,
// connecting included. Each session starts its own count.
constexpr long kConnectTimeoutSeconds = 15;
// An archive of a large data directory over a slow line.
constexpr long kTransferTimeoutSeconds = 1800;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// unique_ptr skips its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Percent-escapes every byte of `path` that is not unreserved, keeping "/".
std::string EscapePath(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and the shift below
  // needs 0 to 255. A space (0x20) gives "%20", and 0xC3 gives "%C3".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "ftp://host:port/" with the folder FtpPath (one CWD) and `file`.
std::string FtpUrl(const BackupConfig& settings, const std::string& file) {
  std::string host = settings.FtpServer.find(':') != std::string::npos ? "[" + settings.FtpServer + "]"
                                                                       : settings.FtpServer;
  std::string url = "ftp://" + host + ":" + std::to_string(settings.FtpServerPort) + "/";
  if (!settings.FtpPath.empty()) {
    url += EscapePath(settings.FtpPath);
    // Without the final slash libcurl would take the last part of the folder for a file name, and
    // the connection test, which passes an empty `file`, would not enter that folder.
    if (!url.ends_with("/")) url += "/";
  }
  return url + EscapePath(file);
}

// A session with the login, TLS when offered and the time-outs set; the
// error text of a failed step lands in `error`.
CurlHandle OpenSession(const BackupConfig& settings, const std::string& url, char* error) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  // libcurl copies string options, so `url` may be a temporary, as in TestFtpConnection.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_USERNAME, settings.FtpUser.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings.FtpPassword.c_str());
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  // Keeps libcurl from using signals for its time-outs, which a process with several threads can't
  // have.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This buffer is not copied: it must hold CURL_ERROR_SIZE bytes and outlive the handle, so
  // callers declare it before the handle.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  return curl;
}

std::string ErrorText(CURLcode code, const char* error) {
  return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
}

// The message of a failed connect, login or change of folder.
std::string SessionFailure(CURLcode code, const char* error, const BackupConfig& settings) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return "Error logging in to the server: " + ErrorText(code, error);
    // libcurl's code for a refused change of folder.
    case CURLE_REMOTE_ACCESS_DENIED:
      return "Error: the directory " + settings.FtpPath + " does not exist on the server.";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return "Error connecting to the server: " + ErrorText(code, error);
    default:
      return "Error: " + ErrorText(code, error);
  }
}

}  // namespace

// FtpUrl writes the host unescaped, so this check has to come before it. "@", "/" and "%" fail, as
// do brackets, which FtpUrl adds itself.
bool IsFtpHost(const std::string& server) {
  if (server.empty()) return false;
  for (unsigned char c : server) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':') return false;
  }
  return true;
}

Outcome TestFtpConnection(const BackupConfig& settings) {
  if (!settings.BackupToFTP) return Outcome::Refused("Backup to FTP not enabled", "backup_to_ftp");
  if (settings.FtpServer.empty()) return Outcome::Refused("FTP server not set", "ftp_server");
  if (settings.FtpServerPort == 0) return Outcome::Refused("FTP server port not set", "ftp_server_port");
  if (settings.FtpUser.empty()) return Outcome::Refused("FTP user not set", "ftp_user");
  if (settings.FtpPassword.empty()) return Outcome::Refused("FTP password not set", "ftp_password");
  if (!IsFtpHost(settings.FtpServer)) {
    return Outcome::Refused("Error connecting to the server: invalid server name");
  }
  char error[CURL_ERROR_SIZE] = {};
  CurlHandle curl = OpenSession(settings, FtpUrl(settings, ""), error);
  if (!curl) return Outcome::Refused("Error connecting to the server: the FTP client could not start");
  // With a URL that ends in a folder, this logs in and enters the folder but lists nothing.
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  CURLcode done = curl_easy_perform(curl.get());
  if (done != CURLE_OK) return Outcome::Refused(SessionFailure(done, error, settings));
  return Outcome::Done();
}

Outcome UploadToFtp(const BackupConfig& settings, const std::string& localPath, const std::string& name) {
  // Also reports a missing folder by name, which the upload's own error branch below would not.
  if (Outcome tested = TestFtpConnection(settings); !tested.IsDone()) return tested;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(localPath.c_str(), "rb"));
  if (!file) return Outcome::Refused(std::string("Error opening the file: ") + std::strerror(errno));
  struct stat local {};
  // Taken from the open file, not the path, so the size belongs to the very file that is sent.
  if (::fstat(fileno(file.get()), &local) != 0) {
    return Outcome::Refused(std::string("Error getting the local file info: ") + std::strerror(errno));
  }
  char error[CURL_ERROR_SIZE] = {};
  const std::string url = FtpUrl(settings, name);
  CurlHandle upload = OpenSession(settings, url, error);
  if (!upload) return Outcome::Refused("Error connecting to the server: the FTP client could not start");
  curl_easy_setopt(upload.get(), CURLOPT_UPLOAD, 1L);
  // With no read callback set, libcurl reads this FILE with fread, so it must stay open until the
  // transfer ends.
  curl_easy_setopt(upload.get(), CURLOPT_READDATA, file.get());
  curl_easy_setopt(upload.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(local.st_size));
  CURLcode done = curl_easy_perform(upload.get());
  // Other codes, a time-out among them, may also arise in mid-transfer and are reported as upload
  // errors.
  if (done == CURLE_LOGIN_DENIED || done == CURLE_COULDNT_CONNECT || done == CURLE_COULDNT_RESOLVE_HOST) {
    return Outcome::Refused(SessionFailure(done, error, settings));
  }
  if (done != CURLE_OK) return Outcome::Refused("Error uploading the file: " + ErrorText(done, error));

  // ErrorText prefers the buffer to the result code, so it is emptied before its second use.
  error[0] = '\0';
  CurlHandle size = OpenSession(settings, url, error);
  if (!size) return Outcome::Refused("Error connecting to the server: the FTP client could not start");
  curl_easy_setopt(size.get(), CURLOPT_NOBODY, 1L);
  done = curl_easy_perform(size.get());
  // libcurl also reports -1 when the server gave no size. A remote size of 0 is a real answer and
  // goes on to the comparison.
  curl_off_t remote = -1;
  if (done == CURLE_OK) curl_easy_getinfo(size.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remote);
  if (done != CURLE_OK || remote < 0) {
    return Outcome::Refused("Error getting the remote file size: " +
                                       (done != CURLE_OK ? ErrorText(done, error) : "no size reported"));
  }
  if (remote != static_cast<curl_off_t>(local.st_size)) {
    return Outcome::Refused("Error: the local and remote files are not the same size.");
  }
  return Outcome::Done();
}

}  // namespace corvatel
