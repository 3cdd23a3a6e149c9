// How strongSwan reads a proposal list of ipsec.conf ("ike=" and "esp="):
// proposals separated by ",", each a run of algorithm keywords joined by
// "-", the list optionally closed by "!" (strict: nothing else offered).
//
// charon drops a connection whose list holds one proposal it cannot build,
// and with the defaults of "conn %default" that is every connection, so a
// list is judged here the way charon judges it before it is stored: only
// keywords charon knows, and each proposal complete for its exchange.
#pragma once

#include <string>
#include <string_view>

namespace corvatel {

enum class ProposalExchange { kIke, kEsp };

enum class ProposalFault {
  kNone,
  kMalformed,        // a keyword charon does not know, or an empty proposal
  kNoEncryption,     // neither exchange runs without a cipher
  kNoIntegrity,      // IKE with a classic cipher needs an integrity algorithm
  kNoPrf,            // IKE derives its keys with a PRF: one of its own or one an integrity algorithm gives
  kNoKeyExchange,    // IKE needs a DH group
  kAeadWithClassic,  // combined-mode and classic ciphers in one proposal
};

struct ProposalVerdict {
  ProposalFault fault = ProposalFault::kNone;
  std::string proposal;  // the proposal at fault, as written
};

// The first fault of `list` for `exchange`; kNone for a list charon loads.
// The caller bounds the list's length.
ProposalVerdict JudgeProposalList(std::string_view list, ProposalExchange exchange);

}  // namespace corvatel
