// Debian's vsftpd on the sandbox's loopback, in the foreground, with an
// anonymous upload folder kFtpRoot + "/upload"; stopped with its owner.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/shell.h"

extern char** environ;

namespace corvatel::testing {

inline constexpr char kFtpRoot[] = "/tmp/ftproot";

// With `tls`, the server refuses every login and transfer that is not
// protected by TLS, and its self-signed certificate is made one this host
// trusts.
class FtpServer {
 public:
  explicit FtpServer(int port, bool tls = false) {
    namespace fs = std::filesystem;
    fs::create_directories(std::string(kFtpRoot) + "/upload");
    fs::create_directories("/tmp/vsftpd-empty");
    Shell(std::string("chown ftp ") + kFtpRoot + "/upload");
    const std::string config = "/tmp/vsftpd-" + std::to_string(port) + ".conf";
    std::ofstream settings(config);
    settings << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
             << "background=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" << kFtpRoot << "\n"
             << "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\nlocal_enable=NO\n"
             << "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=40000\npasv_max_port=40100\n"
             << "secure_chroot_dir=/tmp/vsftpd-empty\nseccomp_sandbox=NO\nconnect_from_port_20=NO\n"
             << "xferlog_enable=NO\n";
    if (tls) {
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
            " -keyout /tmp/ftp.key -out /tmp/ftp.pem 2>/dev/null"
            " && cat /tmp/ftp.pem >> /etc/ssl/certs/ca-certificates.crt");
      settings << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
               << "require_ssl_reuse=NO\nrsa_cert_file=/tmp/ftp.pem\nrsa_private_key_file=/tmp/ftp.key\n";
    }
    settings.close();
    char* argv[] = {const_cast<char*>("/usr/sbin/vsftpd"), const_cast<char*>(config.c_str()), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    const std::string listening = "ss -ltn | grep -c 127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 100 && Shell(listening).starts_with("0"); ++i) ::usleep(50000);
  }
  ~FtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvatel::testing
