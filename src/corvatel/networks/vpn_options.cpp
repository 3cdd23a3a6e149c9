#include "corvatel/networks/vpn_options.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "base/strings.h"
#include "corvatel/networks/networks_validation.h"

namespace corvatel {

namespace {

constexpr int64_t kMaxSeconds = 2147483647;
// A proposal list far longer than any strongSwan accepts is a paste gone
// wrong, not a configuration.
constexpr size_t kMaxProposalLength = 1024;

// A link MTU below the smallest datagram every IPv4 host must take cuts
// every tunnel off; `wg` takes keep-alives up to 65535 s, but one above an
// hour keeps no NAT mapping open.
constexpr int64_t kMinLinkMTU = 576;
constexpr int64_t kMaxLinkMTU = 65535;
constexpr int64_t kMaxKeepAlive = 3600;
// OpenVPN exits at start on a TUN MTU under 100, and the kernel takes none
// above 65535 for the device.
constexpr int64_t kMinOpenVPNMtu = 100;

template <size_t N>
bool OneOf(std::string_view value, const std::array<const char*, N>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// One algorithm of a proposal, as strongSwan names them: ciphers (with
// their modes and ICV lengths), integrity and PRF algorithms, key exchange
// groups and the extended sequence number switch.
bool IsProposalAlgorithm(std::string_view word) {
  static const RE2 pattern(
      "(?i)^("
      "aes(128|192|256)?(ctr|ccm(8|12|16|64|96|128)|gcm(8|12|16|64|96|128)|gmac|xcbc|cmac)?|"
      "camellia(128|192|256)?(ctr|ccm(8|12|16|64|96|128)|xcbc|cmac)?|"
      "3des|des|cast128|blowfish(128|192|256)?|twofish(128|192|256)?|serpent(128|192|256)?|"
      "chacha20poly1305|null|"
      "md5(_128)?|sha1?(_160)?|sha(2_)?(256|384|512)|sha(2_)?256_96|"
      "prf(md5|sha1|sha(2_)?(256|384|512)|aesxcbc|aescmac|camelliaxcbc)|"
      "modp(768|1024|1536|2048|3072|4096|6144|8192)|modp1024s160|modp2048s(224|256)|"
      "ecp(192|224|256|384|521)|ecp(224|256|384|512)bp|curve25519|x25519|curve448|x448|"
      "ntru(112|128|192|256)|newhope128|esn|noesn"
      ")$");
  return RE2::FullMatch(word, pattern);
}

bool IsProposalList(std::string_view text) {
  if (text.size() > kMaxProposalLength) return false;
  if (text.ends_with('!')) text.remove_suffix(1);
  for (const std::string& proposal : SplitString(text, ',')) {
    for (const std::string& algorithm : SplitString(proposal, '-')) {
      if (!IsProposalAlgorithm(algorithm)) return false;
    }
  }
  return true;
}

// A proposal list is one line of ipsec.conf: one with a line break, or
// with anything strongSwan would not take as a proposal, is refused whole
// rather than cut or handed on to fail strongSwan's next start.
std::string ProposalsProblem(std::string_view text, const char* empty_message, const char* bad_message) {
  if (text.empty()) return empty_message;
  if (!IsProposalList(text)) return bad_message;
  return "";
}

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

TlsContext NewTlsContext() { return TlsContext(SSL_CTX_new(TLS_server_method()), SSL_CTX_free); }

// The cipher names OpenVPN's manual gives ("TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384":
// the standard name with "-" for "_"), each with the TLS library's own name,
// which is what OpenVPN hands the library in its place.
const std::map<std::string, std::string>& StandardCipherNames() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> found;
    TlsContext ctx = NewTlsContext();
    if (!ctx) return found;
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL") == 1) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const char* standard = SSL_CIPHER_standard_name(cipher);
        if (standard == nullptr) continue;
        std::string dashed = standard;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        found.emplace(std::move(dashed), SSL_CIPHER_get_name(cipher));
      }
    }
    ERR_clear_error();
    return found;
  }();
  return names;
}

// `list` as the TLS library receives it from OpenVPN: each entry that is a
// standard name in OpenVPN's spelling becomes the library's name.
std::string TlsLibraryCipherList(std::string_view list) {
  const auto& names = StandardCipherNames();
  std::string translated;
  for (const std::string& entry : SplitString(list, ':')) {
    if (!translated.empty()) translated += ':';
    auto known = names.find(entry);
    translated += known == names.end() ? entry : known->second;
  }
  return translated;
}

std::string RangeProblem(int64_t value, int64_t low, int64_t high, const char* message) {
  return InRange(value, low, high) ? "" : message;
}

}  // namespace

std::string OpenVPNProtoProblem(std::string_view proto) {
  static constexpr std::array<const char*, 2> kProtos = {"udp", "tcp"};
  return OneOf(proto, kProtos) ? "" : "Proto must be udp or tcp";
}

std::string OpenVPNCipherProblem(std::string_view cipher) {
  static constexpr std::array<const char*, 5> kCiphers = {"AES-256-GCM", "AES-128-GCM", "AES-256-CBC",
                                                          "AES-128-CBC", "CHACHA20-POLY1305"};
  return OneOf(cipher, kCiphers) ? "" : "Invalid cipher";
}

std::string OpenVPNAuthProblem(std::string_view auth) {
  static constexpr std::array<const char*, 4> kDigests = {"SHA256", "SHA384", "SHA512", "SHA1"};
  return OneOf(auth, kDigests) ? "" : "Invalid auth digest";
}

std::string OpenVPNCompressProblem(std::string_view compress) {
  static constexpr std::array<const char*, 3> kCompressions = {"none", "lz4-v2", "lzo"};
  return OneOf(compress, kCompressions) ? "" : "Invalid compression";
}

std::string OpenVPNMtuProblem(int64_t mtu) {
  if (mtu != 0 && (mtu < kMinOpenVPNMtu || mtu > kMaxLinkMTU)) return "MTU must be 0 or from 100 to 65535";
  return "";
}

std::string OpenVPNTlsCipherProblem(std::string_view list) {
  if (list.empty()) return "";
  // Written into every server's configuration as it stands.
  if (list.size() > kMaxProposalLength || !IsConfigToken(list)) return "Invalid TLS cipher";
  // OpenVPN hands the list to the TLS library and exits when it selects no
  // cipher; the same library judges it here, on a context of its own.
  TlsContext ctx = NewTlsContext();
  if (!ctx) return "Invalid TLS cipher";
  const bool taken = SSL_CTX_set_cipher_list(ctx.get(), TlsLibraryCipherList(list).c_str()) == 1;
  ERR_clear_error();
  return taken ? "" : "Invalid TLS cipher";
}

std::string OpenVPNMssFixProblem(int64_t mssfix) {
  return RangeProblem(mssfix, 0, 65535, "MSS fix must be 0-65535");
}

std::string IKEv2EspProblem(std::string_view esp) {
  return ProposalsProblem(esp, "Esp must be filled",
                          "Incorrect value Esp (should be proposals such as aes256-sha256, separated by commas)");
}

std::string IKEv2IkeProblem(std::string_view ike) {
  return ProposalsProblem(
      ike, "Ike must be filled",
      "Incorrect value Ike (should be proposals such as aes256-sha256-modp2048, separated by commas)");
}

std::string IKEv2DpddelayProblem(int64_t seconds) {
  return RangeProblem(seconds, 0, kMaxSeconds, "Incorrect value Dpddelay (should be 0 to 2147483647)");
}

std::string IKEv2DpdtimeoutProblem(int64_t seconds) {
  return RangeProblem(seconds, 1, kMaxSeconds, "Incorrect value Dpdtimeout (should be 1 to 2147483647)");
}

std::string IKEv2IkelifetimeProblem(int64_t seconds) {
  return RangeProblem(seconds, 0, kMaxSeconds, "Incorrect value Ikelifetime (should be 0 to 2147483647)");
}

std::string IKEv2LifetimeProblem(int64_t seconds) {
  return RangeProblem(seconds, 1, 86400, "Incorrect value Lifetime (should be 1 to 86400)");
}

std::string WireGuardMTUProblem(int64_t mtu) {
  if (mtu != 0 && (mtu < kMinLinkMTU || mtu > kMaxLinkMTU)) return "MTU must be 0 or from 576 to 65535";
  return "";
}

std::string WireGuardKeepAliveProblem(int64_t seconds) {
  return RangeProblem(seconds, 0, kMaxKeepAlive, "Keep-alive must be from 0 to 3600 seconds");
}

}  // namespace corvatel
