#include "corvatel/networks/vpn_options.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "base/strings.h"
#include "corvatel/networks/ipsec_proposals.h"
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
// IPv6 has no fragmenting routers: the kernel takes no IPv6 address on a
// device with a smaller MTU, and drops the ones it holds when the MTU falls
// below it.
constexpr int64_t kMinIPv6MTU = 1280;
// OpenVPN exits at start on a TUN MTU under 100, and the kernel takes none
// above 65535 for the device.
constexpr int64_t kMinOpenVPNMtu = 100;

template <size_t N>
bool OneOf(std::string_view value, const std::array<const char*, N>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// What a proposal list's refusal says about its fault.
std::string ProposalFaultText(const ProposalVerdict& verdict) {
  const std::string proposal = "proposal " + verdict.proposal;
  switch (verdict.fault) {
    case ProposalFault::kNone:
    case ProposalFault::kMalformed: return "";
    case ProposalFault::kNoEncryption: return proposal + " has no encryption algorithm";
    case ProposalFault::kNoIntegrity: return proposal + " has no integrity algorithm";
    case ProposalFault::kNoPrf: return proposal + " has no integrity or PRF algorithm";
    case ProposalFault::kNoKeyExchange: return proposal + " has no DH group";
    case ProposalFault::kAeadWithClassic: return proposal + " mixes AEAD and classic encryption algorithms";
  }
  return "";
}

// A proposal list is one line of ipsec.conf: one with a line break, or
// one charon would not load, is refused whole rather than cut or handed on
// to drop every connection at strongSwan's next start.
std::string ProposalsProblem(std::string_view text, ProposalExchange exchange, const char* name,
                             const char* example) {
  if (text.empty()) return std::string(name) + " must be filled";
  const ProposalVerdict verdict = text.size() > kMaxProposalLength
                                      ? ProposalVerdict{ProposalFault::kMalformed, ""}
                                      : JudgeProposalList(text, exchange);
  if (verdict.fault == ProposalFault::kNone) return "";
  const std::string incorrect = std::string("Incorrect value ") + name + " (";
  if (verdict.fault == ProposalFault::kMalformed) return incorrect + "should be " + example + ", separated by commas)";
  return incorrect + ProposalFaultText(verdict) + ")";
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
  return ProposalsProblem(esp, ProposalExchange::kEsp, "Esp", "proposals such as aes256-sha256");
}

std::string IKEv2IkeProblem(std::string_view ike) {
  return ProposalsProblem(ike, ProposalExchange::kIke, "Ike", "proposals such as aes256-sha256-modp2048");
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

std::string IPv6MTUProblem(int64_t mtu) {
  if (mtu != 0 && mtu < kMinIPv6MTU) return "MTU must be at least 1280 while IPv6 is on";
  return "";
}

std::string WireGuardKeepAliveProblem(int64_t seconds) {
  return RangeProblem(seconds, 0, kMaxKeepAlive, "Keep-alive must be from 0 to 3600 seconds");
}

}  // namespace corvatel
