#include "corvatel/networks/ipsec_proposals.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace corvatel {

namespace {

// What one keyword adds to a proposal, as charon's keyword table files it.
enum class Transform { kUnknown, kAead, kCipher, kIntegrity, kIntegrityWithoutPrf, kPrf, kKeyExchange, kEsn };

// Keywords are matched ignoring case, as charon does.
Transform TransformOf(std::string_view word) {
  static const RE2 aead(
      "(?i)aes(128|192|256)(ccm|gcm)(8|12|16|64|96|128)?|aes(128|192|256)gmac|"
      "camellia(128|192|256)ccm(8|12|16|64|96|128)|chacha20poly1305");
  static const RE2 cipher(
      "(?i)aes(128|192|256)?|aes(128|192|256)ctr|camellia(128|192|256)?|camellia(128|192|256)ctr|"
      "3des|des|cast128|blowfish(128|192|256)?|twofish(128|192|256)?|serpent(128|192|256)?|null");
  // An HMAC truncated to other than its standard length has no PRF that
  // charon would derive from it.
  static const RE2 integrityWithoutPrf("(?i)md5_128|sha(2_)?256_96");
  static const RE2 integrity("(?i)md5|sha1?|sha1_160|sha(2_)?(256|384|512)|aesxcbc|aescmac|camelliaxcbc");
  static const RE2 prf("(?i)prf(md5|sha1|sha256|sha384|sha512|aesxcbc|aescmac|camelliaxcbc)");
  static const RE2 keyExchange(
      "(?i)modp(768|1024|1536|2048|3072|4096|6144|8192)|modp1024s160|modp2048s(224|256)|"
      "ecp(192|224|256|384|521)|ecp(224|256|384|512)bp|curve25519|x25519|curve448|x448|"
      "ntru(112|128|192|256)|newhope128");
  static const RE2 esn("(?i)esn|noesn");
  if (RE2::FullMatch(word, aead)) return Transform::kAead;
  if (RE2::FullMatch(word, cipher)) return Transform::kCipher;
  if (RE2::FullMatch(word, integrityWithoutPrf)) return Transform::kIntegrityWithoutPrf;
  if (RE2::FullMatch(word, integrity)) return Transform::kIntegrity;
  if (RE2::FullMatch(word, prf)) return Transform::kPrf;
  if (RE2::FullMatch(word, keyExchange)) return Transform::kKeyExchange;
  if (RE2::FullMatch(word, esn)) return Transform::kEsn;
  return Transform::kUnknown;
}

struct ProposalParts {
  bool aead = false;
  bool cipher = false;
  bool integrity = false;
  bool prf = false;  // its own, or one charon derives from its integrity algorithm
  bool keyExchange = false;
};

ProposalFault JudgeProposal(std::string_view proposal, ProposalExchange exchange) {
  ProposalParts parts;
  for (const std::string& word : SplitString(proposal, '-')) {
    switch (TransformOf(word)) {
      case Transform::kUnknown:
        return ProposalFault::kMalformed;
      case Transform::kAead:
        parts.aead = true;
        break;
      case Transform::kCipher:
        parts.cipher = true;
        break;
      case Transform::kIntegrity:
        parts.integrity = parts.prf = true;
        break;
      case Transform::kIntegrityWithoutPrf:
        parts.integrity = true;
        break;
      case Transform::kPrf:
        parts.prf = true;
        break;
      case Transform::kKeyExchange:
        parts.keyExchange = true;
        break;
      case Transform::kEsn:
        break;
    }
  }
  if (!parts.aead && !parts.cipher) return ProposalFault::kNoEncryption;
  if (parts.aead && parts.cipher) return ProposalFault::kAeadWithClassic;
  // ESP takes a classic cipher without integrity, and charon drops the
  // integrity algorithms of a combined-mode proposal of either exchange.
  if (exchange == ProposalExchange::kEsp) return ProposalFault::kNone;
  if (parts.cipher && !parts.integrity) return ProposalFault::kNoIntegrity;
  if (!parts.prf) return ProposalFault::kNoPrf;
  if (!parts.keyExchange) return ProposalFault::kNoKeyExchange;
  return ProposalFault::kNone;
}

}  // namespace

ProposalVerdict JudgeProposalList(std::string_view list, ProposalExchange exchange) {
  if (list.ends_with('!')) list.remove_suffix(1);
  for (const std::string& proposal : SplitString(list, ',')) {
    if (ProposalFault fault = JudgeProposal(proposal, exchange); fault != ProposalFault::kNone) {
      return {fault, proposal};
    }
  }
  return {};
}

}  // namespace corvatel
