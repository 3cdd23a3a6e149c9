// The REST API's routes of every area, and the few helpers that handlers
// of several areas share.
//
// Each area's file declares its routes (ApiRoute rows) next to the
// handlers they name; the rows are built at start-up and when the API
// reference is built, and hold nothing that changes.
// A handler runs behind its route's guard and reads the caller with
// GetAuth; it answers in the envelope and writes no log or audit line of
// its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvatel/accounts/accounts.h"
#include "corvatel/networks/clients.h"
#include "web/context.h"
#include "web/controllers_api/api_route.h"
#include "web/core/auth_result.h"
#include "web/core/binding.h"

namespace corvatel::web {

// The rows of each area, declared next to its handlers; web/api_routes.h
// collects them into the route table.

// System status, host facts, reload, settings and the package check.
std::vector<ApiRoute> SystemApiRoutes();
// Panel users, the caller's own profile, tokens, password and theme.
std::vector<ApiRoute> UserApiRoutes();
// Permission groups, the permission registry and every user's API tokens.
std::vector<ApiRoute> GroupAndTokenApiRoutes();
// Networks, their protocol read-outs and traffic.
std::vector<ApiRoute> NetworkApiRoutes();
// Peerings between networks.
std::vector<ApiRoute> PeeringApiRoutes();
// A network's port forwards, routes and firewall rules.
std::vector<ApiRoute> NetworkRuleApiRoutes();
// Clients, their read-outs, keys, traffic and the online list.
std::vector<ApiRoute> ClientApiRoutes();
// The OpenVPN service, its certificate authority, settings, sessions and
// clients, and a client's certificate status.
std::vector<ApiRoute> OpenvpnApiRoutes();
// The egress choices of networks and the WireGuard upstreams.
std::vector<ApiRoute> UpstreamApiRoutes();
// The WireGuard service, its settings, online sessions and clients.
std::vector<ApiRoute> WireguardApiRoutes();
// The global firewall: settings, rule lists, the VPN-subnet set, re-apply.
std::vector<ApiRoute> FirewallApiRoutes();
// The traffic-control classes of every shaped device, a network or a client.
std::vector<ApiRoute> TrafficControlDiagnosticsApiRoutes();
// Integrity audit and fix runs, their status, entries and event stream.
std::vector<ApiRoute> IntegrityApiRoutes();
// The IKEv2 service, its certificates, settings, sessions and clients.
std::vector<ApiRoute> Ikev2ApiRoutes();
// Backup settings, archives, restore, upload, download and the FTP test.
std::vector<ApiRoute> BackupApiRoutes();
// The host's own interfaces, static routes and the apply with rollback.
std::vector<ApiRoute> NetworkingApiRoutes();
// The DNS server's settings, static records, ad-block lists and whitelist.
std::vector<ApiRoute> DnsApiRoutes();
// The one-time-link page settings, its protocol sections and the open links.
std::vector<ApiRoute> OtlApiRoutes();
// The diagnostics log views and the snapshot of the daemons and the host.
std::vector<ApiRoute> DiagnosticsApiRoutes();
// Traffic logging settings, their apply job, the daemons' state, metrics.
std::vector<ApiRoute> MonitoringApiRoutes();

// --- Shared by the handler files ---

// The client the path's `name` names, as the store holds it; else the
// conflict naming its file when the store found that unreadable, or a 404
// "Client not found" answer. A name that breaks the client-name rule is
// never looked up.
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

// Answers a body that did not bind (`bound` not done) and returns true: a
// value of the wrong type on its own field, a body that is no JSON object
// at all with the hint {field: hint} the route's add form shows for it.
// False when the body bound.
bool RefusedUnbound(Context& c, const Outcome& bound, const std::string& field, const std::string& hint);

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
