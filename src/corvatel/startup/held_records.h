// What the host still shows of the network and client records that exist
// but cannot be read, so that no new record takes a value one of them
// holds: the start reads it before it rebuilds anything and hands it to
// the network store's placeholders (NetworkStore::HoldFromHost).
//
// A client: its network, addresses and mark from its mark rules in the
// network's block chains, its user name from the OpenVPN password lines
// and its address from its OpenVPN client-config file. A network: its
// subnet from its source-NAT chain, its OpenVPN server file or its
// WireGuard link (a "wg" + port link no readable network names), its
// OpenVPN port from that file, its WireGuard port from the link.
#pragma once

namespace corvatel {

// Reads the host for the unreadable records of SNetworks and completes
// their placeholders; nothing when every record reads. A listing that
// fails is passed over, not returned: the start must go on, the
// placeholder still holds the record's name, and the audit names the
// unreadable file until it is mended.
void HoldUnreadableRecordsFromHost();

}  // namespace corvatel
