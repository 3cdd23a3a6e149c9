// What the public one-time-link page shows for one key: the page settings,
// the three protocol sections as their settings and the client's network
// allow, and the client's profiles, gathered from the link list, the
// client's file, the network store and the IKEv2 and OpenVPN services.
//
// A found link is held for the one viewer (OltClaim) while its page is on
// its way; the caller spends the claim once the page has been delivered
// whole and drops it otherwise, which gives the link back. Every view reads
// the client, the section files and the services afresh; nothing is
// cached.
#pragma once

#include <memory>
#include <string>

#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_sections.h"

namespace corvatel {

struct OtlPage {
  // The live page settings at the time of the view; both pages use them.
  OtlConf Settings;

  // Set for the page with the client's profiles; null for the page of a
  // link that no longer opens anything (unknown, spent, ended, held by
  // another viewer, its client gone or disabled, or the name now held by
  // another client).
  std::unique_ptr<OltClaim> Claim;

  OtlWireGuardConf WireGuardSection;
  bool WireGuard = false;         // the network is in the store with WireGuard on
  std::string WireGuardConfigQR;  // Base64 PNG
  std::string WireGuardConfigText;

  OtlIKEv2Conf IKEv2Section;
  bool IKEv2 = false;  // the network is in the store with IKEv2 on
  std::string Ikev2Username;
  std::string Ikev2Password;
  std::string Ikev2ServerDomain;
  std::string Ikev2CaCert;  // PEM
  std::string Ikev2CertificateName;
  std::string Ikev2Profile;
  std::string Ikev2ProfileName;

  OtlOpenVPNConf OpenVPNSection;
  bool OpenVPN = false;  // the network is in the store with OpenVPN on
  std::string OpenVPNProfile;  // empty when the service could not make one
  std::string OpenVPNUsername;
  std::string OpenVPNPassword;

  bool Found() const { return Claim != nullptr; }
  bool ShowWireGuard() const { return Found() && WireGuard && WireGuardSection.Enable; }
  bool ShowIKEv2() const { return Found() && IKEv2 && IKEv2Section.Enable; }
  bool ShowOpenVPN() const { return Found() && OpenVPN && OpenVPNSection.Enable; }
};

// The page for `key`: a section for each protocol the client's network has
// on and the section's settings show. The profiles of a hidden section are
// not built. A disabled client's link opens nothing and stays, to open
// again once the client is enabled (within its lifetime).
OtlPage OpenOtlPage(const std::string& key);

}  // namespace corvatel
