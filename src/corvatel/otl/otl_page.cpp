#include "corvatel/otl/otl_page.h"

#include <optional>

#include "base/pem.h"
#include "config/log.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_sessions.h"

namespace corvatel {

namespace {

constexpr size_t kKeyLength = 80;

void FillWireGuard(OtlPage& page, const Client& client) {
  if (!page.ShowWireGuard()) return;
  if (page.WireGuardSection.EnableConfigQR) page.WireGuardConfigQR = client.GetConfigQR();
  page.WireGuardConfigText = client.GetConfigText();
}

void FillIKEv2(OtlPage& page, const Client& client) {
  if (!page.ShowIKEv2()) return;
  page.Ikev2Username = client.Username;
  page.Ikev2Password = client.Password;
  const Ikev2Conf service = IKEv2Conf.Get();
  page.Ikev2ServerDomain = service.ServerDomain;
  // The page hands out only what reads as a certificate and a profile: a
  // stored text that does not leaves its download out (logged).
  if (auto cert = ParsedCertificatePem(service.CaCert)) {
    page.Ikev2CaCert = std::move(*cert);
  } else if (!service.CaCert.empty()) {
    LogERROR("One-time link: the IKEv2 CA certificate " + cert.error().message);
  }
  page.Ikev2CertificateName = service.ServerDomain + ".crt";
  if (auto profile = client.GetIKEv2Profile()) {
    page.Ikev2Profile = std::move(*profile);
  } else {
    LogERROR("One-time link: " + profile.error().message);
  }
  page.Ikev2ProfileName = service.ServerDomain + ".sswan";
}

void FillOpenVPN(OtlPage& page, const Client& client) {
  if (!page.ShowOpenVPN()) return;
  page.OpenVPNUsername = client.Username;
  page.OpenVPNPassword = client.Password;
  auto [profile, outcome] = GetClientProfile(client.Name);
  if (outcome.IsDone()) page.OpenVPNProfile = std::move(profile);
}

}  // namespace

OtlPage OpenOtlPage(const std::string& key) {
  OtlPage page;
  page.Settings = Otl.Get();
  // Every key the list hands out has this length; no other can be found.
  if (key.size() != kKeyLength) return page;
  std::unique_ptr<OltClaim> claim = OLTs.Claim(key);
  if (!claim) return page;
  Client client;
  client.Name = ClientName::FromText(claim->link().Account);
  // The claim is dropped: the link stays. A name another client took since
  // the link was made opens nothing, and a disabled client's credentials
  // are not handed out while it is disabled.
  if (!client.Read() || client.Status.IsDisabled()) return page;
  if (claim->link().ClientIdentity.empty() || claim->link().ClientIdentity != OtlClientIdentity(client)) return page;

  const std::optional<Network> network = client.GetNetwork();
  page.WireGuard = network && network->WireGuardOn();
  page.IKEv2 = network && network->IKEv2On();
  page.OpenVPN = network && network->OpenVPNOn();
  page.WireGuardSection.Read();
  page.IKEv2Section.Read();
  page.OpenVPNSection.Read();
  page.Claim = std::move(claim);
  FillWireGuard(page, client);
  FillIKEv2(page, client);
  FillOpenVPN(page, client);
  return page;
}

}  // namespace corvatel
