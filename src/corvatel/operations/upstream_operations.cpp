#include "corvatel/operations/upstream_operations.h"

#include <optional>

#include "corvatel/host/wireguard_keys.h"
#include "corvatel/operations/host_subnets.h"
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
  if (Outcome clear = CheckUpstreamAddress(record); !clear.IsDone()) return clear;
  return WgUpstreamAdd(record);
}

Outcome UpstreamEdit(const std::string& name, const WgUpstream& record) {
  // Whose key it is matters only for an upstream there is.
  const std::optional<WgUpstream> stored = SWgUpstreams.Get(name);
  if (!stored) return Outcome::Refused(kUpstreamNotFound);
  if (Outcome holder = CheckKeyHolder(name, record); !holder.IsDone()) return holder;
  // An address kept as stored is not judged again.
  if (record.Address != stored->Address) {
    if (Outcome clear = CheckUpstreamAddress(record); !clear.IsDone()) return clear;
  }
  return WgUpstreamEdit(name, record);
}

}  // namespace corvatel
