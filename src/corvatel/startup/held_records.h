// What the host still shows of the network and client records that exist
// but cannot be read, so that no new record takes a value one of them
// holds: the start reads it before it rebuilds anything and hands it to
// the network store's placeholders (NetworkStore::HoldFromHost).
//
// A client: its network, addresses and mark from its mark rules in the
// network's block chains (the rule's family tells IPv4 from IPv6, whatever
// the name), its user name from the OpenVPN password lines, its addresses
// from its OpenVPN client-config file (a disabled client's too: files
// outlast a reboot, rules do not), its WireGuard key from the peer whose
// allowed address is its own. A network: its subnet from its own
// source-NAT rule (not a "top" or custom one of the same chain), its
// OpenVPN server file or its WireGuard link (a "wg" + port link no
// readable network names), its IPv6 prefix from that file or link, its
// OpenVPN port from the file, its WireGuard port from the link, its
// forwards from its destination-NAT rules. What none of them tells stays
// empty: the store then holds every value of that kind for the record (a
// network whose destination-NAT chain is gone, every forward port).
#pragma once

namespace corvatel {

// Reads the host for the unreadable records of SNetworks and completes
// their placeholders; nothing when every record reads. A listing that
// fails is passed over, not returned: the start must go on, the
// placeholder still holds the record's name, and the audit names the
// unreadable file until it is mended.
void HoldUnreadableRecordsFromHost();

}  // namespace corvatel
