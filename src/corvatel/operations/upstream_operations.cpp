#include "corvatel/operations/upstream_operations.h"

#include "corvatel/host/wireguard_keys.h"
#include "corvatel/operations/wireguard_key_holders.h"

namespace corvatel {

namespace {

// A key the store's own check will refuse is left to that check, which
// names what is wrong with it.
Outcome CheckKeyHolder(const std::string& name, const WgUpstream& record) {
  if (!WGValidKeyFormat(record.PrivateKey)) return Outcome::Done();
  return CheckWireGuardKeyHolder(WGDerivePublicKey(record.PrivateKey), record.PrivateKey,
                                 WireGuardKeyHolder::Upstream(name), "private_key");
}

}  // namespace

Outcome UpstreamAdd(const WgUpstream& record) {
  if (Outcome holder = CheckKeyHolder(record.Name, record); !holder.IsDone()) return holder;
  return WgUpstreamAdd(record);
}

Outcome UpstreamEdit(const std::string& name, const WgUpstream& record) {
  // Whose key it is matters only for an upstream there is.
  if (!SWgUpstreams.Get(name)) return Outcome::Refused(kUpstreamNotFound);
  if (Outcome holder = CheckKeyHolder(name, record); !holder.IsDone()) return holder;
  return WgUpstreamEdit(name, record);
}

}  // namespace corvatel
