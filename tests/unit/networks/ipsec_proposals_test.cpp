// Proposal lists judged as charon builds them from ipsec.conf.
#include "corvatel/networks/ipsec_proposals.h"

#include <string>

#include <gtest/gtest.h>

#include "corvatel/networks/vpn_options.h"

namespace corvatel {
namespace {

constexpr ProposalExchange kIke = ProposalExchange::kIke;
constexpr ProposalExchange kEsp = ProposalExchange::kEsp;

// Each row hands a whole list to JudgeProposalList for one exchange and expects the fault together
// with the text of the proposal that has it. The exchange matters: aes256 alone passes for kEsp
// but is kNoIntegrity for kIke, where a PRF and a key exchange are needed too.
TEST(ProposalList, IsJudgedAsCharonBuildsIt) {
  struct Case {
    const char* list;
    ProposalExchange exchange;
    ProposalFault fault;
    // Stays empty in rows that expect kNone. The list with a trailing comma expects an empty text
    // as well, because there the faulty proposal is the empty piece after the comma.
    std::string proposal = "";
  };
  // Where several parts are lacking, the rows settle which fault is named: aes256 for kIke has
  // neither integrity nor a group and reports kNoIntegrity, while modp2048 reports kNoEncryption.
  // In a list of two the text is the faulty member alone, as aes128-sha1 shows.
  const Case cases[] = {
      // The defaults of the advanced settings.
      {"aes256-sha1-modp1024,aes128-sha1-modp1024,chacha20poly1305-sha512-curve25519-prfsha512,"
       "aes256gcm16-sha384-prfsha384-ecp384,3des-sha1-modp1024!",
       kIke, ProposalFault::kNone},
      {"aes256-sha256,chacha20poly1305-sha512,aes256-sha1,aes256gcm16-ecp384,3des-sha1!", kEsp, ProposalFault::kNone},
      {"AES256-SHA2_256-MODP2048", kIke, ProposalFault::kNone},
      {"aes128gcm16-prfsha256-x25519", kIke, ProposalFault::kNone},
      {"aes256", kEsp, ProposalFault::kNone},
      {"aes128gcm16-esn", kEsp, ProposalFault::kNone},
      {"aes256-bogus", kIke, ProposalFault::kMalformed, "aes256-bogus"},
      {"aes256-sha256-modp2048,", kIke, ProposalFault::kMalformed, ""},
      {"aes128xcbc-sha256", kEsp, ProposalFault::kMalformed, "aes128xcbc-sha256"},
      {"aes256", kIke, ProposalFault::kNoIntegrity, "aes256"},
      {"aes256-prfsha256-modp2048", kIke, ProposalFault::kNoIntegrity, "aes256-prfsha256-modp2048"},
      {"modp2048", kIke, ProposalFault::kNoEncryption, "modp2048"},
      {"esn", kIke, ProposalFault::kNoEncryption, "esn"},
      {"modp2048", kEsp, ProposalFault::kNoEncryption, "modp2048"},
      {"sha256", kEsp, ProposalFault::kNoEncryption, "sha256"},
      {"aes256gcm16-modp2048", kIke, ProposalFault::kNoPrf, "aes256gcm16-modp2048"},
      // A truncated HMAC gives charon no PRF to derive.
      {"aes256-sha256_96-modp2048", kIke, ProposalFault::kNoPrf, "aes256-sha256_96-modp2048"},
      {"aes256-sha256", kIke, ProposalFault::kNoKeyExchange, "aes256-sha256"},
      {"aes256-sha256-modp2048,aes128-sha1", kIke, ProposalFault::kNoKeyExchange, "aes128-sha1"},
      {"aes256gcm16-aes256-sha256", kEsp, ProposalFault::kAeadWithClassic, "aes256gcm16-aes256-sha256"},
      {"aes256gcm16-aes256-sha256-modp2048", kIke, ProposalFault::kAeadWithClassic,
       "aes256gcm16-aes256-sha256-modp2048"},
      {"chacha20poly1305-sha512", kEsp, ProposalFault::kNone},
  };
  for (const Case& test : cases) {
    // Names the list in a failure, since the rows share the same two expectations.
    SCOPED_TRACE(test.list);
    const ProposalVerdict verdict = JudgeProposalList(test.list, test.exchange);
    EXPECT_EQ(verdict.fault, test.fault);
    EXPECT_EQ(verdict.proposal, test.proposal);
  }
}

// A lacking algorithm is reported with the proposal's own text, but a malformed proposal such as x
// gets the general hint, which does not quote it.
TEST(ProposalList, RefusalSaysWhatTheProposalLacks) {
  EXPECT_EQ(IKEv2IkeProblem("aes256"), "Incorrect value Ike (proposal aes256 has no integrity algorithm)");
  EXPECT_EQ(IKEv2IkeProblem("aes256-sha256"), "Incorrect value Ike (proposal aes256-sha256 has no DH group)");
  EXPECT_EQ(IKEv2EspProblem("modp2048"), "Incorrect value Esp (proposal modp2048 has no encryption algorithm)");
  EXPECT_EQ(IKEv2EspProblem("x,aes256"),
            "Incorrect value Esp (should be proposals such as aes256-sha256, separated by commas)");
}

}  // namespace
}  // namespace corvatel
