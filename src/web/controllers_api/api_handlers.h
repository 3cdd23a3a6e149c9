// The REST API's handlers by the names the route table gives them, and the
// few helpers that handlers of several areas share.
//
// Each resource area adds its handlers to the table with its own
// registration function; the table is built once, on first use, and only
// read afterwards, so any number of requests look handlers up at once.
// A handler runs behind its route's guard and reads the caller with
// GetAuth; it answers in the envelope and writes no log or audit line of
// its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvatel/accounts/accounts.h"
#include "corvatel/networks/clients.h"
#include "web/context.h"
#include "web/core/auth_result.h"

namespace corvatel::web {

using ApiHandlerTable = std::map<std::string, HandlerFunc, std::less<>>;

// System status, host facts, reload, settings and the package check.
void RegisterSystemHandlers(ApiHandlerTable& table);
// Panel users, the caller's own profile, tokens, password and theme.
void RegisterUserHandlers(ApiHandlerTable& table);
// Permission groups, the permission registry and every user's API tokens.
void RegisterGroupAndTokenHandlers(ApiHandlerTable& table);
// Networks, their protocol read-outs and traffic, and peerings.
void RegisterNetworkHandlers(ApiHandlerTable& table);
// A network's port forwards, routes and firewall rules.
void RegisterNetworkRuleHandlers(ApiHandlerTable& table);
// Clients, their read-outs, keys, traffic and the online list.
void RegisterClientHandlers(ApiHandlerTable& table);
// The egress choices of networks and the WireGuard upstreams.
// The OpenVPN service, its certificate authority, settings, sessions and
// clients.
void RegisterOpenvpnHandlers(ApiHandlerTable& table);
// The egress choices of networks.
void RegisterUpstreamHandlers(ApiHandlerTable& table);
// The WireGuard service, its settings, online sessions and clients.
void RegisterWireguardHandlers(ApiHandlerTable& table);
// The global firewall: settings, rule lists, the VPN-subnet set, re-apply.
void RegisterFirewallHandlers(ApiHandlerTable& table);
// The traffic-control classes of every shaped device, a network or a client.
void RegisterTrafficControlDiagnosticsHandlers(ApiHandlerTable& table);
// Integrity audit and fix runs, their status, entries and event stream.
void RegisterIntegrityHandlers(ApiHandlerTable& table);
// The IKEv2 service, its certificates, settings, sessions and clients.
void RegisterIkev2Handlers(ApiHandlerTable& table);
// Backup settings, archives, restore, upload, download and the FTP test.
void RegisterBackupHandlers(ApiHandlerTable& table);
// The host's own interfaces, static routes and the apply with rollback.
void RegisterNetworkingHandlers(ApiHandlerTable& table);
// The DNS server's settings, static records, ad-block lists and whitelist.
void RegisterDnsHandlers(ApiHandlerTable& table);
// The one-time-link page settings, its protocol sections and the open links.
void RegisterOtlHandlers(ApiHandlerTable& table);
// The diagnostics log views and the snapshot of the daemons and the host.
void RegisterDiagnosticsHandlers(ApiHandlerTable& table);
// Traffic logging settings, their apply job, the daemons' state, metrics.
void RegisterMonitoringHandlers(ApiHandlerTable& table);

// The handler registered under `name`, or an empty function when there is
// none.
HandlerFunc FindApiHandler(std::string_view name);

// --- Shared by the handler files ---

// The answer to a body that cannot be bound into the handler's record.
inline constexpr const char* kInvalidRequestBody = "Invalid request body";

// The client the path's `name` names, read from its file, or a 404 "Client
// not found" answer. A name that breaks the client-name rule never reaches
// the file system.
std::optional<Client> PathClientOrNotFound(Context& c);

// A client's inline OpenVPN profile as {profile}; the refusals mapped.
// Shared by the client and the OpenVPN routes.
void AnswerOpenvpnProfile(Context& c);

// The caller the guard stored. Without one (a route registered without its
// guard) it answers 401 "Not authorized" and returns nullptr.
const AuthResult* CallerOrRefuse(Context& c);

// 400 with `message` and the one hint {field: hint}; the hint is the
// message itself unless given.
void RefuseField(Context& c, const std::string& message, const std::string& field);
void RefuseField(Context& c, const std::string& message, const std::string& field, const std::string& hint);

// Whether `user` holds "*", which grants everything. Granting "*" to anyone
// (through a group, a group membership or a token of another user) is kept
// to callers who hold it themselves, so that no lesser permission can be
// turned into all of them.
bool HoldsEverything(const User& user);

// Answers the creation of an API token named `name` (already checked as a
// token name) for `username`: the address list is checked first (every
// comma-separated entry an IP address, stored in the written form that
// client addresses are compared in), then CreateToken is called. 200 with
// {token, name} on success, else 400 with the message and a hint on the
// field it is about.
void AnswerTokenCreation(Context& c, const std::string& username, const std::string& name,
                         const std::string& ip, const std::string& expires_at);

}  // namespace corvatel::web
