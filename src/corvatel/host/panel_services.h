// What the panel serves on this host has changed: a network's VPN ports, an
// OpenVPN server's, IKEv2's switch, the DNS server's switch, an upstream
// link's port. The firewall keeps the INPUT accepts of these services in
// line (service_accepts.h); the areas below it announce their changes
// through this seam, which the start wires to it.
#pragma once

namespace corvatel {

// Set once by the start; until then an announcement does nothing.
void SetPanelServicesChangedHook(void (*hook)());

// Announces a change. Call it after the change is stored and applied, with
// none of the change's own locks held: the hook reads the stores and the
// services' switches again under their locks.
void PanelServicesChanged();

}  // namespace corvatel
