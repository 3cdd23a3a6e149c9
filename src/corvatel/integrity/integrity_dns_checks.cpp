// The DNS side of an audit: named's access list names what the networks
// need, so that their clients' queries are answered. A network change that
// could not write named's options (a full /etc/bind) leaves the list as it
// was; a fix writes it again.
#include <mutex>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "corvatel/dns/bind9_files.h"
#include "corvatel/dns/dns_acl.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/integrity/integrity_checks.h"

namespace corvatel {

namespace {

bool DnsEnabled() {
  std::lock_guard lock(DnsMutex());
  return DNS.Enabled;
}

// The list is built from the store at the probe, as a refresh would build
// it: a network changed since the state was read is in it either way.
bool AccessListFollowsNetworks() {
  auto options = ReadWholeFile(kBindOptionsFile);
  if (!options) return false;
  return AclOfBind9Options(*options) == BuildDnsAcl(DnsAclSourcesOfNetworks());
}

}  // namespace

std::vector<IntegrityCheck> checkDnsAccessList(const IntegrityState&) {
  // A DNS server that is off answers nobody, whatever its list says.
  if (!DnsEnabled()) return {};
  IntegrityCheck check;
  check.entry.Category = "dns";
  check.entry.Description = "DNS access list names the VPN networks";
  check.probe = AccessListFollowsNetworks;
  check.repair = [] { (void)DnsRefreshACL(); };
  check.failedDetail = "named's access list differs from the networks";
  return {check};
}

}  // namespace corvatel
