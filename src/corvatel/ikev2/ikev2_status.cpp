// The IKEv2 status summary the console's overview shows.
#include "corvatel/ikev2/ikev2_certs.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

namespace {

// The caller decides whether the certificate exists, and a missing one is answered before either
// function pointer is called. Info is filled even when verification fails, so the console can
// still show which certificate is at fault.
Ikev2CertStatus CertStatus(bool exists, std::pair<bool, std::string> (*verify)(const Ikev2Conf&),
                           std::string (*info)(), const Ikev2Conf& record) {
  Ikev2CertStatus status;
  status.Exists = exists;
  if (!exists) {
    status.Message = "Certificate not found";
    return status;
  }
  auto [valid, message] = verify(record);
  status.Valid = valid;
  status.Message = message;
  status.Info = info();
  return status;
}

}  // namespace

Ikev2Status GetIkev2Status() {
  IKEv2Service service;
  service.Checking();
  IKEv2Conf.Read();
  // One copy feeds the plain fields and both certificate checks, so they describe the same record.
  const Ikev2Conf record = IKEv2Conf.Get();
  Ikev2Status status;
  status.Strongswan = service.Strongswan;
  status.PidStarter = service.PidStarter;
  status.PidCharon = service.PidCharon;
  status.Enabled = record.Enabled;
  status.ServerDomain = record.ServerDomain;
  status.ServerIP = record.ServerIP;
  status.ServerIPv6 = record.ServerIPv6;
  status.CaCert = CertStatus(!record.CaCert.empty(), VerifyCACert, GetRsaCACertInfo, record);
  status.ServerCert = CertStatus(!record.ServerCert.empty(), VerifyServerCert, GetRsaServerCertInfo, record);
  // Counting inside the callback spares a copy of the networks. A network with IKEv2 off adds
  // neither itself nor its clients, so ClientCount covers configured IKEv2 clients, whether online
  // or not.
  SNetworks.WithNetworks([&](const auto& networks) {
    for (const auto& [_, nw] : networks) {
      if (!nw.IKEv2On()) continue;
      ++status.NetworkCount;
      status.ClientCount += static_cast<int64_t>(nw.Clients.size());
    }
  });
  PeersOnlineIKEv2 online;
  online.GetOnlinePeersIkev2();
  status.OnlineCount = static_cast<int64_t>(online.PeersOnlineIKEv2.size());
  return status;
}

}  // namespace corvatel
