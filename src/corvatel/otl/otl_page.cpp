#include "corvatel/otl/otl_page.h"

#include <optional>

#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_sessions.h"

namespace corvatel {

namespace {

constexpr size_t kKeyLength = 80;

void FillWireGuard(OtlPage& page, const Client& client) {
  if (!page.WireGuardSection.Enable) return;
  if (page.WireGuardSection.EnableConfigQR) page.WireGuardConfigQR = client.GetConfigQR();
  page.WireGuardConfigText = client.GetConfigText();
}

void FillIKEv2(OtlPage& page, const Client& client) {
  page.Ikev2Username = client.Username;
  page.Ikev2Password = client.Password;
  if (!page.ShowIKEv2()) return;
  const Ikev2Conf service = IKEv2Conf.Get();
  page.Ikev2ServerDomain = service.ServerDomain;
  page.Ikev2CaCert = service.CaCert;
  page.Ikev2CertificateName = service.ServerDomain + ".crt";
  page.Ikev2Profile = client.GetIKEv2Profile();
  page.Ikev2ProfileName = service.ServerDomain + ".sswan";
}

void FillOpenVPN(OtlPage& page, const Client& client) {
  page.OpenVPNUsername = client.Username;
  page.OpenVPNPassword = client.Password;
  if (!page.ShowOpenVPN()) return;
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
  if (!client.Read()) return page;  // the claim is dropped: the link stays

  const std::optional<Network> network = client.GetNetwork();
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
