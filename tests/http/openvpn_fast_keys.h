// The panel's OpenVPN key steps in a form fast enough for tests: elliptic
// curve keys from easy-rsa, and an OpenSSL security level that lets the
// panel (and the openvpn it starts) take the small DH parameters the tests
// generate. Both reach the panel through the environment it inherits, so
// call this before the panel starts. The real defaults are unchanged.
#pragma once

#include <cstdlib>
#include <fstream>

namespace corvatel::testing {

inline void UseFastOpenVpnKeys() {
  setenv("EASYRSA_ALGO", "ec", 1);
  setenv("EASYRSA_CURVE", "prime256v1", 1);
  setenv("EASYRSA_KEY_SIZE", "1024", 1);
  std::ofstream("/tmp/openssl-test.cnf") << "openssl_conf = openssl_init\n"
                                            "[openssl_init]\nssl_conf = ssl_sect\n"
                                            "[ssl_sect]\nsystem_default = system_default_sect\n"
                                            "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=1\n";
  setenv("OPENSSL_CONF", "/tmp/openssl-test.cnf", 1);
}

}  // namespace corvatel::testing
