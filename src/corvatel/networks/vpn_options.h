// The checks of the VPN daemon options that both the service-wide settings
// and a network's own protocol section store: the OpenVPN server options,
// the IKEv2 proposals and timers, and the WireGuard link options.
//
// One check per value, shared by every door that stores it, so that a value
// the settings route refuses is not taken through a network's section and
// left to fail the daemon's next start. Each returns the message for the
// user, or an empty text when the value is one the daemon takes. Where a
// network's section leaves a value empty (or 0) the settings' value is used;
// the caller skips the check then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvatel {

std::string OpenVPNProtoProblem(std::string_view proto);
std::string OpenVPNCipherProblem(std::string_view cipher);
std::string OpenVPNAuthProblem(std::string_view auth);
std::string OpenVPNCompressProblem(std::string_view compress);
std::string OpenVPNMtuProblem(int64_t mtu);
std::string OpenVPNMssFixProblem(int64_t mssfix);
// A "tls-cipher" list: empty (the server's default), or one the TLS library
// selects at least one cipher from.
std::string OpenVPNTlsCipherProblem(std::string_view list);

// strongSwan proposal lists as ipsec.conf takes them: proposals separated by
// ",", algorithms joined by "-", the list optionally closed by "!".
std::string IKEv2EspProblem(std::string_view esp);
std::string IKEv2IkeProblem(std::string_view ike);
std::string IKEv2DpddelayProblem(int64_t seconds);
std::string IKEv2DpdtimeoutProblem(int64_t seconds);
std::string IKEv2IkelifetimeProblem(int64_t seconds);
std::string IKEv2LifetimeProblem(int64_t seconds);

std::string WireGuardMTUProblem(int64_t mtu);
// The MTU of a link or tun that carries IPv6 (0: the daemon's default,
// which is large enough).
std::string IPv6MTUProblem(int64_t mtu);
std::string WireGuardKeepAliveProblem(int64_t seconds);

}  // namespace corvatel
