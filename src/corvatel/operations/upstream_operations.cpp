#include "corvatel/operations/upstream_operations.h"

#include <optional>

#include "corvatel/host/wireguard_keys.h"
#include "corvatel/operations/host_judgement.h"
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
  // The store names the link of a new upstream itself, passing over the
  // names host devices hold: a name in the request is not the one judged.
  WgUpstream judged = record;
  judged.InterfaceName.clear();
  if (Outcome clear = JudgeUpstreamOnHost(judged, nullptr, SNetworks.GetNetworks()); !clear.IsDone()) return clear;
  return WgUpstreamAdd(record);
}

Outcome UpstreamEdit(const std::string& name, const WgUpstream& record) {
  // Whose key it is matters only for an upstream there is.
  const std::optional<WgUpstream> stored = SWgUpstreams.Get(name);
  if (!stored) return Outcome::Refused(kUpstreamNotFound);
  if (Outcome holder = CheckKeyHolder(name, record); !holder.IsDone()) return holder;
  // An edit keeps the stored link name, whatever the request holds.
  WgUpstream judged = record;
  judged.InterfaceName = stored->InterfaceName;
  if (Outcome clear = JudgeUpstreamOnHost(judged, &*stored, SNetworks.GetNetworks()); !clear.IsDone()) return clear;
  return WgUpstreamEdit(name, record);
}

}  // namespace corvatel
