// The checks an interface passes before it is written into the interfaces
// file, which ifupdown reads as root: every value is one line of the form its
// option takes, so no value can add a line, an option or a command of its
// own.
//
// Stateless.
#pragma once

#include <string>

#include "corvatel/host_networking/net_iface.h"

namespace corvatel {

// "success" with no field, or the first failing check's message and the JSON
// key of its field.
struct NetIfaceCheck {
  std::string message;
  std::string field;

  bool ok() const { return message == "success"; }
};

// The name, the addresses, the kind's own fields, the methods, the options
// of `extra`, the comment, the hook lines and the persisted routes.
NetIfaceCheck ValidateNetIface(const NetIface& iface);

// Hooks are shell commands that ifupdown runs as root. A caller who does not
// hold every permission ("*") may keep the hooks the stored interface has
// (`stored`, null for a new one) and may drop any, but may add only the
// route lines the panel writes itself ("ip route add" with a checked route).
NetIfaceCheck CheckHookRights(const NetIface& iface, const NetIface* stored, bool may_run_commands);

// A persisted or requested route: destination "default", an address or a
// prefix; gateway empty or an address; device empty or an interface name;
// metric not below 0.
bool IsValidRoute(const NetRoute& route);

}  // namespace corvatel
