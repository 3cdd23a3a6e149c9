#include "web/core/envelope.h"

#include <any>
#include <utility>

#include "base/record_file.h"

namespace corvatel::web {
namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";

// Grouped by field. Case matters: "Private Key"/"Public Key" are a network's
// WireGuard keys, "Private key"/"Public key" an upstream's, and "Destination"
// is the route form's field while "destination" is a firewall rule's d_ip.
constexpr ErrorFieldEntry kErrorFieldMap[] = {
    {"name", "name"},
    {"Name", "name"},
    {"record", "name"},
    {"Group name", "name"},
    {"group name", "name"},
    {"Group already", "name"},
    {"rule name", "name"},
    {"Upstream with this name", "name"},
    {"conflicts with system upstream", "name"},
    {"interface name", "name"},
    {"Interface", "name"},
    {"upstream", "upstream"},
    {"Upstream", "upstream"},
    {"Subnet", "address"},
    {"subnet", "address"},
    {"Address format", "address"},
    {"IP address", "address"},
    {"Tunnel address", "address"},
    {"WireGuard Address", "address_wireguard"},
    {"WireGuard and Open", "address_wireguard"},
    {"WireGuard and IKEv2", "address_wireguard"},
    {"Protocol IP", "address_wireguard"},
    {"OpenVPN Address", "address_openvpn"},
    {"OpenVPN and IKEv2", "address_openvpn"},
    {"IKEv2 Address", "address_ikev2"},
    {"Address IPv6", "address_ipv6"},
    {"IPv6 subnet", "address_ipv6"},
    {"DNS1 IPv6", "dns_1_ipv6"},
    {"DNS2 IPv6", "dns_2_ipv6"},
    {"DNS1", "dns_1"},
    {"DNS2", "dns_2"},
    {"WireGuard port", "listen_port"},
    {"Port", "listen_port"},
    {"port", "listen_port"},
    {"Private Key", "wg_private_key"},
    {"Keys are invalid", "wg_private_key"},
    {"Public Key", "wg_public_key"},
    {"WireGuard module", "wg_enabled"},
    {"OpenVPN module", "openvpn_enabled"},
    {"IKEv2 module", "ikev2_enabled"},
    {"OpenVPN port", "openvpn_port"},
    {"Download", "b_download"},
    {"Upload", "b_upload"},
    {"Status must be", "status"},
    {"username", "username"},
    {"Username", "username"},
    {"User already", "username"},
    {"password", "password"},
    {"Password", "password"},
    {"email", "email"},
    {"Email", "email"},
    {"Allowed", "ipv4"},
    {"Wrong IP format", "ipv4"},
    {"IP address already", "ipv4"},
    {"not within the range", "ipv4"},
    {"IPv6 range", "ipv6"},
    {"IPv6 address", "ipv6"},
    {"network_name", "network_name"},
    {"Network", "network_name"},
    {"protocol", "protocol"},
    {"Protocol", "protocol"},
    {"chain", "chain"},
    {"Chain", "chain"},
    {"action", "action"},
    {"Action", "action"},
    {"source", "s_ip"},
    {"destination", "d_ip"},
    {"Destination", "destination"},
    {"lifetime", "lifetime"},
    {"Lifetime", "lifetime"},
    {"title", "title"},
    {"domain", "domain"},
    {"Domain", "domain"},
    {"CaCert", "ca_cert"},
    {"CaKey", "ca_key"},
    {"Server Domain", "server_domain"},
    {"Server IP", "server_ip"},
    {"Common Name", "ca_common_name"},
    {"Organization", "ca_organization"},
    {"Remote Syslog", "remote_syslog_server"},
    {"InfluxDB URL", "influxdb_url"},
    {"InfluxDB Token", "influxdb_token"},
    {"InfluxDB Bucket", "influxdb_bucket"},
    {"FTP server", "ftp_server"},
    {"FTP user", "ftp_user"},
    {"FTP password", "ftp_password"},
    {"Token name", "token_name"},
    {"Endpoint", "endpoint"},
    {"Public key", "public_key"},
    {"Private key", "private_key"},
    {"VLAN raw device", "vlan_raw_device"},
    {"VLAN ID", "vlan_id"},
    {"Bridge ports", "bridge_ports"},
    {"Bond slaves", "bond_slaves"},
    {"bond mode", "bond_mode"},
    {"MTU", "mtu"},
    {"Keep-alive", "keep_alive"},
    {"allowed IPs", "allowed_ips"},
    {"Pre-shared key", "preshared_key"},
    {"DNS servers", "dns"},
};

Json EncodeApiError(const ApiError& error) {
  Json object = Json::object();
  object["code"] = error.code;
  object["message"] = error.message;
  if (!error.fields.empty()) {
    Json fields = Json::object();
    for (const auto& [field, hint] : error.fields) fields[field] = hint;
    object["fields"] = std::move(fields);
  }
  return object;
}

// Writes the envelope in pieces so that `data`, which may be a long list, is
// dumped in place rather than copied into a surrounding document. Splicing is
// safe because the escapes touch only text values, never the punctuation.
std::string EncodeEnvelope(bool success, const Json* data, const ApiError* error) {
  std::string body = success ? R"({"success":true)" : R"({"success":false)";
  if (data != nullptr) {
    body += R"(,"data":)";
    body += DumpJson(*data);
  }
  if (error != nullptr) {
    body += R"(,"error":)";
    body += DumpJson(EncodeApiError(*error));
  }
  body += '}';
  return body;
}

void Answer(Context& c, int status, std::string body) {
  c.Data(status, kJsonContentType, std::move(body));
}

constexpr char kRequestFieldsKey[] = "request_fields";

bool MayCarry(const Context& c, std::string_view field) {
  const std::any* stored = c.Get(kRequestFieldsKey);
  if (stored == nullptr) return true;
  const auto* fields = std::any_cast<std::shared_ptr<const RequestFields>>(stored);
  return fields == nullptr || *fields == nullptr || (*fields)->contains(field);
}

}  // namespace

void SetRequestFields(Context& c, std::shared_ptr<const RequestFields> fields) {
  c.Set(kRequestFieldsKey, std::move(fields));
}

std::string EncodeApiResponse(const ApiResponse& response) {
  return EncodeEnvelope(response.success, response.data ? &*response.data : nullptr,
                        response.error ? &*response.error : nullptr);
}

void RespondEnvelope(Context& c, int status, const ApiResponse& response) {
  Answer(c, status, EncodeApiResponse(response));
}

void RespondOK(Context& c, const Json& data) {
  Answer(c, 200, EncodeEnvelope(true, &data, nullptr));
}

void RespondOKNoData(Context& c) { Answer(c, 200, EncodeEnvelope(true, nullptr, nullptr)); }

void RespondError(Context& c, int code, const std::string& message) {
  ApiError error{code, message, {}};
  Answer(c, code, EncodeEnvelope(false, nullptr, &error));
}

void RespondValidationError(Context& c, const std::string& message,
                            const std::map<std::string, std::string>& fields) {
  if (message.starts_with(kCouldNotSave)) {
    RespondError(c, 500, message);
    return;
  }
  ApiError error{400, message, fields};
  Answer(c, 400, EncodeEnvelope(false, nullptr, &error));
}

bool AnsweredUnlessDone(Context& c, const Outcome& outcome) {
  const std::string& message = outcome.message();
  switch (outcome.kind()) {
    case Outcome::Kind::kDone:
      return false;
    case Outcome::Kind::kNotFound:
      RespondError(c, 404, message);
      return true;
    case Outcome::Kind::kForbidden:
      RespondError(c, 403, message);
      return true;
    case Outcome::Kind::kConflict:
      RespondError(c, 409, message);
      return true;
    case Outcome::Kind::kCouldNotSave:
    case Outcome::Kind::kFailed:
      RespondError(c, 500, message);
      return true;
    case Outcome::Kind::kStopping:
      RespondError(c, 503, message);
      return true;
    case Outcome::Kind::kRefused:
      break;
  }
  const bool named = !outcome.field().empty();
  std::string field = named ? outcome.field() : outcome.hinted() ? MapErrorToField(message) : "";
  if (!named && !field.empty() && !MayCarry(c, field)) field.clear();
  ApiError error{400, message, {}};
  if (!field.empty()) error.fields[field] = named ? outcome.hint() : message;
  Answer(c, 400, EncodeEnvelope(false, nullptr, &error));
  return true;
}

std::span<const ErrorFieldEntry> ErrorFieldMap() { return kErrorFieldMap; }

std::string MapErrorToField(std::string_view message) {
  const ErrorFieldEntry* best = nullptr;
  size_t best_position = 0;
  for (const ErrorFieldEntry& entry : kErrorFieldMap) {
    size_t position = message.find(entry.fragment);
    if (position == std::string_view::npos) continue;
    bool longer = best == nullptr || entry.fragment.size() > best->fragment.size();
    bool earlier_tie = best != nullptr && entry.fragment.size() == best->fragment.size() &&
                       position < best_position;
    if (longer || earlier_tie) {
      best = &entry;
      best_position = position;
    }
  }
  return best == nullptr ? std::string() : std::string(best->field);
}

}  // namespace corvatel::web
