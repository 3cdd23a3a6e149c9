// The record schemas of the API reference document, one table per record.
//
// The tables describe the records as the document presents them, which is
// not always field for field what a record encodes (a record may carry keys
// that the document leaves unlisted); the unit tests hold the tables
// against the records' field tables where the two must agree.
#include <vector>

#include "web/controllers_api/openapi/openapi.h"
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// Each call builds a new object, so a description or flag added to one property does not reach
// another.
Json String() { return TypeOnly("string"); }
Json Integer() { return TypeOnly("integer"); }
Json Boolean() { return TypeOnly("boolean"); }
Json Strings() { return ArrayOf(String()); }

// Describes a schema itself, where the third field of a property describes one use of it.
// ClientProtocols and WireGuardKeys carry their text this way, so it goes with the record wherever
// it is referenced. A description already present is replaced. A bare reference should not be
// passed, as it admits no sibling key.
Json Described(Json schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

// --- The envelope ---

Json ApiResponseSchema() {
  // Built inline, since the error object has no entry of its own in buildSchemas. Under "fields"
  // the key is the name of the refused field and the value is its message.
  Json error = ObjectOf({
      {"code", Integer()},
      {"message", String()},
      {"fields", MapOf(String()), "Per-field validation errors"},
  });
  // The general envelope that error answers and the two guard answers refer to. Successful answers
  // spell out their own envelope in SuccessAnswer, with the real payload schema under "data". Here
  // "data" is an empty schema plus a description, which accepts any value. Nothing is required, so
  // an answer with "error" and no "data" fits as well.
  return ObjectOf({
      {"success", Boolean()},
      {"data", Json::object(), "Response payload"},
      {"error", error},
  });
}

// --- Networks ---

Json NetworkSchema() {
  // One record serves answers and edits, so no property is listed as required and the derived ones
  // go through ReadOnly. The nested records go through OrNull, which turns a reference into a
  // oneOf; that wrapper is also what lets ObjectOf put a description beside it. The bandwidth
  // limits are numbers written as text, so "0" and not 0 means unlimited. A new nested record
  // needs its own entry in buildSchemas under the name given to SchemaRef.
  return ObjectOf({
      {"name", String(), "Unique network name (letters, numbers, underscores); an edit ignores it (the path names the network)"},
      {"description", String(), "Human-readable description"},
      {"address", String(), "IPv4 CIDR subnet (e.g. 10.0.0.0/24)"},
      {"address_wireguard", String(), "WireGuard interface IP (e.g. 10.0.0.1, default: first usable in subnet)"},
      {"address_openvpn", String(), "OpenVPN interface IP (e.g. 10.0.0.254, default: last usable in subnet)"},
      {"address_ikev2", String(), "IKEv2 source IP (e.g. 10.0.0.253, default: second-to-last usable in subnet)"},
      {"disable_nat", Boolean(), "Disable NAT masquerading for this network"},
      {"client_to_client", Boolean(), "Allow client-to-client traffic within this network (same protocol only)"},
      {"vpn_domain", String(), "Per-network VPN domain override. Used in all protocol client configs instead of IP."},
      {"upstream", String(),
       "Upstream name (system IP or WireGuard tunnel name). Determines the external IP used for SNAT and client "
       "profiles."},
      {"dns_1", String(), "Primary DNS server pushed to clients: an IPv4 address, no prefix"},
      {"dns_2", String(), "Secondary DNS server pushed to clients"},
      {"ipv6", Boolean(), "Enable IPv6 dual-stack"},
      {"address_ipv6", String(), "IPv6 CIDR subnet"},
      {"dns_1_ipv6", String(), "Primary IPv6 DNS server"},
      {"dns_2_ipv6", String(), "Secondary IPv6 DNS server"},
      {"b_download", String(), "Download bandwidth limit in Mbps (0 = unlimited)"},
      {"b_upload", String(), "Upload bandwidth limit in Mbps (0 = unlimited)"},
      {"routes", OrNull(ArrayOf(SchemaRef("NetworkRoute")))},
      {"wireguard", OrNull(SchemaRef("NetworkWireGuard")), "WireGuard server of the network (null: none)"},
      {"openvpn", OrNull(SchemaRef("NetworkOpenVPN")), "OpenVPN server of the network (null: none)"},
      {"ikev2", OrNull(SchemaRef("NetworkIKEv2")), "IKEv2 settings of the network (null: none)"},
      {"port_forwarding", OrNull(MapOf(SchemaRef("PortForwarding"))), "Port forwards keyed by port_protocol"},
      {"firewall", OrNull(SchemaRef("NetworkFirewall")), "The network's own firewall rules"},
      {"protocols", ReadOnly(SchemaRef("ClientProtocols")), "Left out where the answer does not derive it"},
      {"client_count", ReadOnly(Integer()), "Number of clients in this network"},
      {"upstream_ip", ReadOnly(String()),
       "The address the network's traffic leaves from now: its upstream's while the host holds it, else the host's "
       "primary public address (the upstream is kept and taken again when its address returns)"},
  });
}

// The listen port is text here, while the port in NetworkOpenVPN is an integer. The interface name
// follows from it and is therefore read-only: listen port "51820" gives "wg51820". A reader has to
// resolve 0 and empty values against WireGuardSettings before using them; an mtu of 0 is not a
// real size.
Json NetworkWireGuardSchema() {
  return ObjectOf({
      {"enabled", Boolean()},
      {"interface_name", ReadOnly(String()), "wg + listen port"},
      {"listen_port", String(), "UDP port, decimal text"},
      {"private_key", String(), "Empty for a caller without network:write"},
      {"public_key", String()},
      {"allowed_ips", String(), "Empty: the WireGuard settings' value"},
      {"mtu", Integer(), "0: the WireGuard settings' value"},
      {"keep_alive", Integer(), "0: the WireGuard settings' value"},
  });
}

// Zero means something different from field to field: port 0 asks for a free port, while mtu 0
// falls back to the settings. The mtu range stands in the text alone, as the schema carries no
// minimum or maximum that a generated client could check.
Json NetworkOpenVPNSchema() {
  return ObjectOf({
      {"enabled", Boolean()},
      {"port", Integer(), "0: the next free port is given on add and edit"},
      {"proto", String(), "Empty: the OpenVPN settings' proto"},
      {"cipher", String()},
      {"auth", String()},
      {"compress", String()},
      {"mtu", Integer(), "tun-mtu: 0 for the OpenVPN settings' value, else 100 to 65535"},
      {"mssfix", Integer()},
  });
}

// The keys after "enabled" repeat those of Ikev2AdvancedSettings, where they are the defaults;
// here they are one network's values. Keep names and types equal on both sides: the two proposals
// are strings, the lifetimes and DPD times integers in seconds.
Json NetworkIKEv2Schema() {
  return ObjectOf({
      {"enabled", Boolean()},
      {"esp", String()},
      {"ike", String()},
      {"ikelifetime", Integer()},
      {"lifetime", Integer()},
      {"dpddelay", Integer()},
      {"dpdtimeout", Integer()},
  });
}

// The user's rules of each table, before (top) and after (custom) the ones
// the panel derives; an empty list is left out.
Json NetworkFirewallSchema() {
  // Two lists for each of filter, nat, dnat and mangle, eight in all, each an array of the same
  // referenced record. The names are string literals, so the views held in the vector stay valid
  // until ObjectOf copies them into keys.
  std::vector<ApiProperty> properties;
  for (const char* name : {"top_filter", "custom_filter", "top_nat", "custom_nat", "top_dnat", "custom_dnat",
                           "top_mangle", "custom_mangle"}) {
    properties.push_back({name, ArrayOf(SchemaRef("NetworkFirewallRule"))});
  }
  return ObjectOf(properties);
}

// Element of the "routes" list in Network. The prefix length is part of the destination text, and
// there is no gateway property.
Json NetworkRouteSchema() {
  return ObjectOf({
      {"destination", String(), "CIDR destination (e.g. 192.168.1.0/24)"},
      {"description", String(), "Route description"},
  });
}

// One value of the "port_forwarding" map in Network, whose key joins port and protocol, as in
// "8080_tcp". With dst_port 8080 and to_port 80, traffic arriving at 8080 reaches port 80 of the
// client. The target is given by client name and not by address. The protocol words are lower case
// here, unlike those of FirewallRule.
Json PortForwardingSchema() {
  return ObjectOf({
      {"protocol", String(), "tcp, udp, or both"},
      {"dst_port", Integer(), "External destination port"},
      {"to_client", String(), "Target client name"},
      {"to_port", Integer(), "Internal target port"},
  });
}

// --- Clients ---

Json ClientSchema() {
  // Requests and answers share this record, so some fields are accepted in an edit without effect,
  // while "mangle" and "protocols" are marked read-only. A bandwidth of "0" means something else
  // than in Network: there it is unlimited, here it hands the choice to the network. A client with
  // "0" in a network with "50" is held to 50 Mbps, and "0" in both leaves no limit. The status is
  // a word and not a flag.
  return ObjectOf({
      {"name", String(), "Unique client name"},
      {"mangle", ReadOnly(String()), "Mangle rule identifier"},
      {"status", String(), "Client status: enable or disable"},
      {"username", String(), "IKEv2/OpenVPN authentication username; an edit ignores it"},
      {"password", String(), "IKEv2/OpenVPN authentication password"},
      {"ipv4", String(), "Assigned IPv4 address"},
      {"ipv6", String(), "Assigned IPv6 address"},
      {"b_download", String(), "Download bandwidth limit in Mbps (0 = use network default)"},
      {"b_upload", String(), "Upload bandwidth limit in Mbps (0 = use network default)"},
      {"network_name", String(), "Parent network name; an edit ignores it"},
      {"protocols", ReadOnly(SchemaRef("ClientProtocols"))},
  });
}

// Referenced from both Network and Client, each time through ReadOnly, so the mark sits on the
// wrapper and not on this record. A protocol added to the panel needs a flag here to show in both.
Json ClientProtocolsSchema() {
  return Described(ObjectOf({
                       {"wireguard", Boolean(), "WireGuard protocol is available"},
                       {"openvpn", Boolean(), "OpenVPN protocol is available"},
                       {"ikev2", Boolean(), "IKEv2/IPsec protocol is available"},
                   }),
                   "Available VPN protocols for this client (determined by network configuration)");
}

// A WireGuard key is 32 bytes, and base64 writes each started group of 3 bytes as 4 characters: 11
// groups give the 44 characters named here.
Json WireGuardKeysSchema() {
  return Described(ObjectOf({
                       {"private_key", String(), "WireGuard private key (44-char base64)"},
                       {"public_key", String(), "WireGuard public key (44-char base64)"},
                   }),
                   "WireGuard key pair");
}

// --- WireGuard ---

Json WireGuardSettingsSchema() {
  // The values a network falls back to when its own field in NetworkWireGuard is 0 or empty, so
  // the three keys and their types match there. With mtu 0 in the network and 1420 here, 1420
  // applies.
  return ObjectOf({
      {"mtu", Integer(), "Default MTU for WireGuard interfaces (e.g. 1420)"},
      {"keep_alive", Integer(), "Default PersistentKeepalive in seconds (e.g. 25)"},
      {"allowed_ips", String(), "Default AllowedIPs for clients (e.g. 0.0.0.0/0)"},
  });
}

// Package versions and counts share one answer. "wireguard" is a version text and not a flag; the
// switch is "enabled".
Json WireGuardStatusSchema() {
  return ObjectOf({
      {"wireguard", String(), "wireguard package version"},
      {"wireguard_tools", String(), "wireguard-tools package version"},
      {"enabled", Boolean()},
      {"network_count", Integer()},
      {"client_count", Integer()},
      {"online_count", Integer()},
  });
}

// Holds the global switch alone. The tunable defaults are in WireGuardSettings, and each network
// has a switch of its own in NetworkWireGuard.
Json WireGuardConfSchema() {
  return ObjectOf({{"enabled", Boolean(), "Whether WireGuard protocol is globally enabled"}});
}

// --- OpenVPN ---

// The key material is answered without its private keys (empty).
Json OpenVPNConfSchema() {
  // The two private keys stay listed although answers leave them empty, so an empty value in an
  // answer does not show that the key is missing. The texts after the PEM fields are parts of the
  // certificate subjects, with fewer of them for the server than for the CA.
  return ObjectOf({
      {"enabled", Boolean()},
      {"ca_cert", String(), "CA certificate (PEM)"},
      {"ca_key", String(), "CA private key (always empty in answers)"},
      {"server_cert", String(), "Server certificate (PEM)"},
      {"server_key", String(), "Server private key (always empty in answers)"},
      {"dh_pem", String(), "DH parameters (PEM)"},
      {"ta_key", String(), "TLS auth key"},
      {"crl_pem", String(), "Certificate revocation list (PEM)"},
      {"ca_common_name", String()},
      {"ca_organization", String()},
      {"ca_organizational_unit", String()},
      {"ca_locality", String()},
      {"ca_state_or_province_name", String()},
      {"ca_country_name", String(), "Two-letter country code"},
      {"server_common_name", String()},
  });
}

// The defaults NetworkOpenVPN falls back to: an empty proto or an mtu of 0 there takes the value
// from here. An mtu of 0 here passes the choice on once more, to OpenVPN itself. A network with 0
// under settings with 1400 gets 1400; 0 in both leaves OpenVPN's own value.
Json OpenVPNSettingsSchema() {
  return ObjectOf({
      {"proto", String(), "Default transport (udp or tcp)"},
      {"cipher", String(), "Default cipher (e.g. AES-256-GCM)"},
      {"auth", String(), "Default auth digest (e.g. SHA256)"},
      {"tls_cipher", String(),
       "TLS control channel ciphers: empty, or a cipher list the TLS library selects a cipher from"},
      {"compress", String(), "Default compression (none, lz4-v2, lzo, lz4)"},
      {"keepalive", Integer(), "Ping interval in seconds"},
      {"keepalive_timeout", Integer(), "Ping restart timeout in seconds"},
      {"max_clients", Integer()},
      {"verb", Integer(), "Log verbosity"},
      {"mtu", Integer(), "Default tun-mtu: 0 (OpenVPN's own) or 100 to 65535"},
      {"mssfix", Integer(), "Default mssfix value"},
      {"fragment", Integer()},
      {"client_to_client", Boolean()},
      {"duplicate_cn", Boolean()},
      {"persist_key", Boolean()},
      {"persist_tun", Boolean()},
      {"port_start", Integer(), "First port given to a network's server"},
  });
}

// --- IKEv2 ---

Json Ikev2ConfSchema() {
  // "enabled" is the one boolean and the one property set outside the loop. The loop adds nineteen
  // strings, so the record has twenty properties. The loop passes names only; a property that
  // needs a description or another type has to be added outside it.
  std::vector<ApiProperty> properties = {{"enabled", Boolean()}};
  for (const char* name :
       {"ca_key", "ca_cert", "ca_common_name", "ca_organizational_unit", "ca_organization", "ca_locality",
        "ca_state_or_province_name", "ca_country_name", "server_key", "server_cert", "server_domain", "server_ip",
        "server_ipv6", "server_common_name", "server_organizational_unit", "server_organization", "server_locality",
        "server_state_or_province_name", "server_country_name"}) {
    properties.push_back({name, String()});
  }
  return ObjectOf(properties);
}

// The charon debug level of each subsystem, then the connection defaults
// of ipsec.conf under their own names.
Json Ikev2AdvancedSettingsSchema() {
  // The loop gives seventeen integer properties with one shared text. With the twenty-four
  // settings appended below, the record has forty-one.
  std::vector<ApiProperty> properties;
  for (const char* name : {"charondebug_dmn", "charondebug_mgr", "charondebug_ike", "charondebug_chd",
                           "charondebug_job", "charondebug_cfg", "charondebug_knl", "charondebug_net",
                           "charondebug_asn", "charondebug_enc", "charondebug_lib", "charondebug_esp",
                           "charondebug_tls", "charondebug_tnc", "charondebug_imc", "charondebug_imv",
                           "charondebug_pts"}) {
    properties.push_back({name, Integer(), "charondebug level (-1 to 4)"});
  }
  // These are written out because their types and texts differ. Keys that look like switches, such
  // as "mobike" and "rekey", are strings and not booleans, in keeping with ipsec.conf, where they
  // take the words yes and no.
  properties.insert(properties.end(), {
      {"uniqueids", String()},
      {"strictcrlpolicy", String()},
      {"authby", String()},
      {"closeaction", String()},
      {"compress", String()},
      {"dpdaction", String(), "DPD action (restart, clear, hold)"},
      {"dpddelay", Integer(), "Default DPD delay in seconds"},
      {"dpdtimeout", Integer(), "Default DPD timeout in seconds"},
      {"inactivity", Integer(), "Seconds of inactivity before closing"},
      {"esp", String(), "Default ESP proposal"},
      {"forceencaps", String()},
      {"fragmentation", String()},
      {"ike", String(), "Default IKE proposal"},
      {"ikelifetime", Integer(), "Default IKE lifetime in seconds"},
      {"installpolicy", String()},
      {"keyingtries", Integer()},
      {"lifetime", Integer(), "Default SA lifetime in seconds"},
      {"margintime", Integer()},
      {"mobike", String()},
      {"modeconfig", String()},
      {"reauth", String()},
      {"rekey", String()},
      {"rekeyfuzz", Integer()},
      {"type", String()},
  });
  return ObjectOf(properties);
}

// --- Firewall ---

Json FirewallConfigSchema() {
  // A chain policy is the verdict on packets that no rule of the chain has decided, so DROP in
  // policy_input refuses whatever the rules do not let in. The two allowed words stand in the text
  // alone; the schema itself is a plain string with no enum.
  return ObjectOf({
      {"ip_forward", Boolean(), "Enable IPv4 forwarding"},
      {"ip_forward_ipv6", Boolean(), "Enable IPv6 forwarding"},
      {"policy_input", String(), "INPUT chain policy: ACCEPT or DROP"},
      {"policy_forward", String(), "FORWARD chain policy: ACCEPT or DROP"},
      {"policy_output", String(), "OUTPUT chain policy: ACCEPT or DROP"},
  });
}

Json FirewallRuleSchema() {
  return ObjectOf({
      {"name", String(), "Unique rule name (alphanumeric)"},
      {"chain", String(), "Chain: INPUT, FORWARD, or OUTPUT"},
      {"action", String(), "Action: ACCEPT, DROP, or LOG"},
      {"protocol", String(), "Protocol: ICMP, TCP, UDP or ANY (upper case)"},
      {"s_ip", String(), "Source IP/CIDR (0.0.0.0/0 = any, prefix ! to negate)"},
      {"d_ip", String(), "Destination IP/CIDR (0.0.0.0/0 = any, prefix ! to negate)"},
      {"s_port", String(), "Source port (0 = any)"},
      {"d_port", String(), "Destination port (0 = any)"},
      {"log_prefix", String(), "Log prefix (for LOG action)"},
  });
}

// A rule of the global lists as listed: the rule plus whether the panel
// made it itself.
Json GlobalFirewallRuleSchema() {
  // A fresh object, so adding to it leaves the FirewallRule entry as it is: nine properties there,
  // ten here.
  Json rule = FirewallRuleSchema();
  // Goes straight into the map ObjectOf has placed under "properties". The result is one flat
  // record and not an allOf over a reference, as WgUpstreamStatus is.
  rule["properties"]["auto"] = Described(Boolean(), "Made by the panel itself (cannot be changed)");
  return rule;
}

Json NetworkFirewallRuleSchema() {
  // One record serves all eight lists of NetworkFirewall, so it carries fields that suit only some
  // tables, such as "set_mark" for mangle or "to_source" for source NAT. No field is required, and
  // a rule can leave out those that do not apply. With the twelve strings from the loop it has
  // fourteen properties.
  std::vector<ApiProperty> properties = {
      {"name", String()},
      {"auto", Boolean(), "Whether this is an auto-generated rule"},
  };
  for (const char* name : {"chain", "action", "protocol", "s_ip", "d_ip", "s_port", "d_port", "to_source", "to_ip",
                           "to_port", "set_mark", "log_prefix"}) {
    properties.push_back({name, String()});
  }
  return ObjectOf(properties);
}

// --- DNS and ad-blocking ---

Json DnsConfSchema() {
  // Server state, server settings and ad-block state in one answer. The five "adblock_" properties
  // repeat those of AdBlockConfig word for word, so a change to one table belongs in the other
  // too. The PID and the cache TTL are text although they hold numbers.
  return ObjectOf({
      {"bind9", String(), "bind9 package version"},
      {"pid", String(), "named PID"},
      {"acl", Strings(), "Auto-generated ACL (network subnets)"},
      {"enabled", Boolean(), "Whether DNS server is enabled"},
      {"forwarders_1", String(), "Primary DNS forwarder"},
      {"forwarders_2", String(), "Secondary DNS forwarder"},
      {"max_cache_ttl", String(), "Maximum cache TTL in seconds"},
      {"static_records", ArrayOf(SchemaRef("DnsRecord"))},
      {"adblock_enabled", Boolean(), "Whether ad blocking is enabled"},
      {"adblock_lists", ArrayOf(SchemaRef("AdBlockList")), "Block lists"},
      {"adblock_whitelist", Strings(), "Whitelisted domains"},
      {"adblock_last_update", String(), "Last update timestamp"},
      {"adblock_total_count", Integer(), "Total unique blocked domains"},
  });
}

// The type decides how the value is read: an IPv4 address for A, another domain name for CNAME.
Json DnsRecordSchema() {
  return ObjectOf({
      {"name", String(), "Domain name (e.g. host.example.com)"},
      {"type", String(), "Record type: A or CNAME"},
      {"value", String(), "Record value (IP or domain)"},
  });
}

// Element of "adblock_lists" in both DnsConf and AdBlockConfig. The count is per list, whereas
// adblock_total_count counts unique domains, so the counts may add up to more than the total: two
// lists of 100 with 30 domains in common give 170.
Json AdBlockListSchema() {
  return ObjectOf({
      {"name", String(), "List name"},
      {"url", String(), "URL to blocklist file"},
      {"enabled", Boolean(), "Whether this list is active"},
      {"builtin", Boolean(), "Whether this is a builtin list (read-only)"},
      {"count", Integer(), "Number of domains in this list"},
  });
}

// The ad-block part of DnsConf as a record of its own. The lists are referenced records with a
// switch each, while the whitelist is plain domain text.
Json AdBlockConfigSchema() {
  return ObjectOf({
      {"adblock_enabled", Boolean(), "Whether ad blocking is enabled"},
      {"adblock_lists", ArrayOf(SchemaRef("AdBlockList")), "Block lists"},
      {"adblock_whitelist", Strings(), "Whitelisted domains"},
      {"adblock_last_update", String(), "Last update timestamp"},
      {"adblock_total_count", Integer(), "Total unique blocked domains"},
  });
}

// --- One-time links ---

Json OtlConfSchema() {
  // The lifetime is a number of days written as text, such as "7"; in Olt the same key holds the
  // day the link ends. The design is a digit in text form too, so 1 without quotes does not fit
  // the schema.
  return ObjectOf({
      {"lifetime", String(), "Link lifetime in days"},
      {"title", String(), "Page title"},
      {"design", String(), "Look of the page, \"1\" to \"4\""},
      {"css", String(), "Custom CSS"},
      {"before_body", String(), "HTML before body content"},
      {"after_body", String(), "HTML after body content"},
      {"not_relevant", String(), "Message when link expired"},
  });
}

// One link as it is listed. Both days are text in year, month, day order, so comparing them as
// plain strings sorts them by time as long as month and day keep their leading zeros.
Json OltSchema() {
  return ObjectOf({
      {"corvatel/src/key", String(), "The link's key (80 hexadecimal digits, or cut to 16 and \"...\")"},
      {"account", String(), "Name of the client the link was made for"},
      {"created_data", String(), "Day the link was made, YYYY-MM-DD"},
      {"lifetime", String(), "Day the link ends, YYYY-MM-DD"},
  });
}

// A page section: its own switches and download labels, then the six link
// buttons every section ends with.
Json OtlSectionSchema(std::vector<ApiProperty> properties) {
  // Six buttons with a label and a link each make twelve keys. The array is static, so the views
  // taken from it below stay valid.
  static constexpr std::string_view kButtonKeys[] = {
      "button1_label", "button1_link", "button2_label", "button2_link", "button3_label", "button3_link",
      "button4_label", "button4_link", "button5_label", "button5_link", "button6_label", "button6_link"};
  // The vector is the function's own copy, so the caller's list is not changed. A section field
  // named like one of these keys would lose its type and text, since ObjectOf lets the later entry
  // win.
  for (std::string_view key : kButtonKeys) properties.push_back({key, String()});
  return ObjectOf(properties);
}

// The switch is spelled "enable" in all three sections, not "enabled" as in WireGuardConf. Four
// fields of its own and the twelve button keys make sixteen properties.
Json OtlWireGuardConfSchema() {
  return OtlSectionSchema({
      {"enable", Boolean(), "Show the WireGuard section"},
      {"enable_config_qr", Boolean(), "Show the QR code"},
      {"enable_config_text", Boolean(), "Show the configuration text"},
      {"download_config_button_label", String()},
  });
}

// The certificate and the profile are separate downloads, each with its own label. With the switch
// and the button keys that makes fifteen properties.
Json OtlIKEv2ConfSchema() {
  return OtlSectionSchema({
      {"enable", Boolean(), "Show the IKEv2 section"},
      {"download_certificate_button_label", String()},
      {"download_profile_button_label", String()},
  });
}

// The shortest section, with fourteen properties: one download label, and no switches for a QR
// code or a configuration text as WireGuard has.
Json OtlOpenVPNConfSchema() {
  return OtlSectionSchema({
      {"enable", Boolean(), "Show the OpenVPN section"},
      {"download_config_button_label", String()},
  });
}

// --- Monitoring, backups, settings ---

Json MonitoringConfigSchema() {
  // Three outputs have a switch each: remote syslog, InfluxDB and the metrics endpoint. The
  // server, URL and bucket fields only say where the data goes, so filling them in does not turn
  // an output on. The flags from "established" to "untracked" follow the connection tracking
  // states of the packet filter and select by state, while those from "interface_in" to "mark"
  // choose what is logged of a packet.
  return ObjectOf({
      {"enabled", Boolean(), "Enable traffic logging"},
      {"incoming", Boolean(), "Log incoming traffic"},
      {"interface_in", Boolean(), "Log input interface"},
      {"interface_out", Boolean(), "Log output interface"},
      {"len", Boolean(), "Log packet length"},
      {"tos", Boolean(), "Log TOS field"},
      {"mark", Boolean(), "Log MARK field"},
      {"established", Boolean(), "Log ESTABLISHED state"},
      {"related", Boolean(), "Log RELATED state"},
      {"invalid", Boolean(), "Log INVALID state"},
      {"new", Boolean(), "Log NEW state"},
      {"untracked", Boolean(), "Log UNTRACKED state"},
      {"enabled_remote_syslog", Boolean(), "Enable remote syslog"},
      {"remote_syslog_server", String(), "Remote syslog server: an IP address or a host name"},
      {"remote_syslog_server_port", Integer(), "Remote syslog server port"},
      {"enabled_influxdb", Boolean(), "Enable InfluxDB output"},
      {"influxdb_url", String(), "InfluxDB URL"},
      {"influxdb_token", String(), "InfluxDB auth token"},
      {"influxdb_bucket", String(), "InfluxDB bucket"},
      {"influxdb_organization", String(), "InfluxDB organization"},
      {"enabled_metrics", Boolean(), "Enable metrics endpoint (Influx line protocol)"},
  });
}

// The hourly schedule needs only a minute: every_hour_minute 15 means a quarter past each hour.
// The daily one needs both parts: hour 3 and minute 30 mean 03:30. Each schedule has its own
// switch and its own choice about statistics. The ranges stand in the text alone.
Json BackupConfigSchema() {
  return ObjectOf({
      {"number_backups", Integer(), "Maximum number of backups to keep"},
      {"every_hour", Boolean(), "Enable hourly backups"},
      {"every_hour_statistics", Boolean(), "Include statistics in hourly backups"},
      {"every_hour_minute", Integer(), "Minute of hour for backup (0-59)"},
      {"every_day", Boolean(), "Enable daily backups"},
      {"every_day_statistics", Boolean(), "Include statistics in daily backups"},
      {"every_day_hour", Integer(), "Hour of day for backup (0-23)"},
      {"every_day_minute", Integer(), "Minute of hour for daily backup (0-59)"},
      {"backup_to_ftp", Boolean(), "Upload backups to FTP server"},
      {"ftp_server", String(), "FTP server address"},
      {"ftp_server_port", Integer(), "FTP server port (default 21)"},
      {"ftp_user", String(), "FTP username"},
      {"ftp_password", String(), "FTP password"},
      {"ftp_path", String(), "FTP upload path"},
  });
}

// The size is the one property in these tables typed "number", since a size in MiB is seldom
// whole: 1572864 bytes are 1.5.
Json BackupSchema() {
  return ObjectOf({
      {"backup_name", String(), "Archive file name"},
      {"size", TypeOnly("number"), "Size in MiB"},
      {"creation_date", String(), "When the archive was made"},
  });
}

// The durations do not share a unit: collection and lockout are in minutes, retention in months,
// the handshake timeout in seconds. The bandwidth is in Mbit/s, while the traffic-control records
// give bytes per second, so 10000 here equals 1250000000 there. The VPN domain is the general
// value that the key of the same name in Network overrides.
Json SystemConfigSchema() {
  return ObjectOf({
      {"traffic_statistics_frequency", Integer(), "Traffic statistics collection interval in minutes"},
      {"traffic_statistics_history", Integer(), "Traffic statistics history retention in months"},
      {"wireguard_handshake_uptime", Integer(), "WireGuard handshake timeout for online detection in seconds"},
      {"redirect_url", String(), "Redirect URL for blocked IPs"},
      {"robots_txt", String(), "Custom robots.txt content"},
      {"max_login_attempts", Integer(), "Max failed login attempts before lockout (0 = disabled)"},
      {"login_lockout_time", Integer(), "Lockout duration in minutes after max failed attempts"},
      {"default_theme", String(), "Default UI theme: empty (auto), light, or dark"},
      {"panel_title", String(), "Custom panel title displayed in browser tab"},
      {"maintenance_mode", Boolean(), "Block access to all pages except login and API"},
      {"max_bandwidth", Integer(), "Root HTB class rate in Mbit/s (1-100000, default 10000)"},
      {"vpn_domain", String(),
       "Domain for VPN client configs (WireGuard Endpoint, OpenVPN remote, IKEv2). Clients connect via domain "
       "instead of IP."},
  });
}

// --- Accounts ---

Json ApiTokenSchema() {
  // Only the hash has a property here, not the token itself. Empty text carries meaning: no IP
  // restriction in "ip" and no end in "expires_at". The timestamps are plain strings, without the
  // "format" key that WithFormat would add.
  return ObjectOf({
      {"token_hash", String(), "SHA256 hash of the token"},
      {"username", String(), "User the token belongs to"},
      {"name", String(), "Unique token name (alphanumeric)"},
      {"ip", String(), "IP restriction (comma-separated, empty = any)"},
      {"created_at", String(), "ISO 8601 creation timestamp"},
      {"last_used", String(), "ISO 8601 last used timestamp"},
      {"expires_at", String(), "ISO 8601 expiration (empty = never)"},
  });
}

// The password is meant for requests and absent from answers, which fits the schema because no
// property is required. The groups are names of PermissionGroup records, so what a user may do is
// found through them and is not listed here.
Json UserSchema() {
  return ObjectOf({
      {"username", String(), "Unique username (letters only)"},
      {"email", String(), "User e-mail address"},
      {"password", String(), "Password (omitted in responses); no line break or other control character"},
      {"groups", Strings(), "Permission group names assigned to user"},
      {"theme", String(), "UI theme preference (light, dark, or empty for auto)"},
      {"force_password_change", Boolean(), "A new password is asked for at the next login"},
  });
}

// The permissions are key texts and not nested Permission records. Since "*" stands for all of
// them, a reader has to test for it before comparing single keys.
Json PermissionGroupSchema() {
  return ObjectOf({
      {"name", String(), "Unique group name (alphanumeric)"},
      {"description", String(), "Human-readable description"},
      {"permissions", Strings(), "List of permission keys (e.g. wireguard:read) or * for all"},
  });
}

// The key joins the next two fields with a colon: resource "wireguard" and action "read" give
// "wireguard:read". That is the form a group lists and a permission guard demands.
Json PermissionSchema() {
  return ObjectOf({
      {"key", String(), "Permission key (resource:action)"},
      {"resource", String(), "Resource name"},
      {"action", String(), "Action (read, write, delete)"},
      {"name", String(), "Human-readable name"},
      {"description", String(), "Description"},
  });
}

// Gathers the permissions of one resource under a name for display. The nested records carry the
// resource again, so each can be read on its own.
Json ResourceGroupSchema() {
  return ObjectOf({
      {"resource", String()},
      {"display_name", String()},
      {"permissions", ArrayOf(SchemaRef("Permission"))},
  });
}

// --- Shared pieces of several answers ---

// The state of one certificate or key of a VPN service.
Json CertificateStatusSchema() {
  // Presence and validity are two flags, because a certificate can exist and still not be valid. A
  // reader should look at "exists" first to tell a missing item from a bad one.
  return ObjectOf({
      {"valid", Boolean()},
      {"message", String()},
      {"info", String()},
      {"exists", Boolean()},
  });
}

// A year with the months that have traffic statistics.
Json TrafficPeriodSchema() {
  // Months are plain numbers, and those without statistics are left out. A list such as [1, 2, 5]
  // is therefore possible, and its length does not tell the last month.
  return ObjectOf({{"year", Integer()}, {"months", ArrayOf(Integer()), "Ascending"}});
}

// --- Traffic-control diagnostics ---

Json TcClassInfoSchema() {
  // Handles are hexadecimal in tc, so 1:4a1 is class 1185 of qdisc 1. A rate of 12500000 bytes per
  // second is 100 Mbit/s. The totals grow over time, so the difference between two readings gives
  // a speed; backlog and queue length are momentary values and must not be treated that way.
  return ObjectOf({
      {"dev", String(), "Network interface name"},
      {"handle", String(), "TC class handle (e.g. 1:4a1)"},
      {"parent", String(), "Parent class handle or root"},
      {"rate", Integer(), "Configured rate in bytes/sec"},
      {"ceil", Integer(), "Configured ceil in bytes/sec"},
      {"bytes", Integer(), "Total bytes transferred"},
      {"packets", Integer(), "Total packets transferred"},
      {"drops", Integer(), "Dropped packets"},
      {"overlimits", Integer(), "Overlimit events"},
      {"backlog", Integer(), "Current backlog in bytes"},
      {"qlen", Integer(), "Current queue length"},
  });
}

// Groups the classes by interface. Each nested class names its device again, so the referenced
// record stays complete by itself.
Json TcInterfaceInfoSchema() {
  return ObjectOf({
      {"dev", String(), "Network interface name"},
      {"classes", ArrayOf(SchemaRef("TcClassInfo")), "TC classes on this interface"},
  });
}

// The figures of TcClassInfo as seen from one client, without parent and queue length. Direction
// and protocol say which share of the client's traffic a class carries; two directions and two IP
// versions make four combinations. Units are the same as in TcClassInfo, so keep the two tables in
// step.
Json TcClientStatsSchema() {
  return ObjectOf({
      {"direction", String(), "Traffic direction: upload or download"},
      {"protocol", String(), "IP protocol: ipv4 or ipv6"},
      {"dev", String(), "Network interface name"},
      {"handle", String(), "TC class handle"},
      {"rate", Integer(), "Configured rate in bytes/sec"},
      {"ceil", Integer(), "Configured ceil in bytes/sec"},
      {"bytes", Integer(), "Total bytes transferred"},
      {"packets", Integer(), "Total packets transferred"},
      {"drops", Integer(), "Dropped packets"},
      {"overlimits", Integer(), "Overlimit events"},
      {"backlog", Integer(), "Current backlog in bytes"},
  });
}

// --- Upstreams ---

Json UpstreamSchema() {
  // Covers both kinds of upstream in one form. For a system upstream the name is the address
  // itself, for a tunnel it is the name the user chose, so a name must not be parsed as an address
  // without looking at the type. The "upstream" property of Network holds such a name.
  return ObjectOf({
      {"name", String(), "Unique ID: IP address for system, user-defined name for WireGuard"},
      {"type", String(), "Upstream type: system or wireguard"},
      {"ip", String(), "External IP used for SNAT (no CIDR)"},
      {"interface", String(), "Network interface name"},
      {"label", String(), "Display label"},
      {"system", Boolean(), "True for auto-detected system upstreams"},
      {"status", String(), "Status: up or down"},
      {"primary", Boolean(), "True if this IP is on the default route interface"},
  });
}

// The two keys belong to different pairs: the public key is the remote server's, the private key
// the panel's own end of the tunnel. The defaults stand in the text alone, with no "default" key
// for a generated client to apply.
Json WgUpstreamSchema() {
  return ObjectOf({
      {"name", String(), "Unique upstream name (alphanumeric, dash, underscore)"},
      {"description", String(), "Human-readable description"},
      {"enabled", Boolean(), "Auto-connect on startup"},
      {"endpoint", String(), "Remote WireGuard endpoint (host:port)"},
      {"public_key", String(), "Remote server's public key"},
      {"preshared_key", String(), "Optional preshared key"},
      {"private_key", String(), "Local client private key"},
      {"address", String(), "Tunnel IP address (CIDR, e.g. 10.99.0.2/32)"},
      {"dns", String(), "DNS servers for the tunnel: addresses or host names, separated by commas"},
      {"mtu", Integer(), "MTU (default 1340)"},
      {"allowed_ips", String(), "Allowed IPs (default 0.0.0.0/0)"},
      {"persistent_keepalive", Integer(), "Keepalive interval in seconds (default 25)"},
      {"interface_name", String(), "Auto-assigned interface name (wgup0, wgup1, ...)"},
  });
}

// The tunnel record with its four live fields, written as the record plus
// an extension so the two cannot drift apart.
Json WgUpstreamStatusSchema() {
  // A handshake time of 0 has to be tested before an age is worked out; subtracted from the
  // current Unix time it would look like a handshake decades ago.
  Json live = ObjectOf({
      {"status", String(), "Connection status: connected, no_handshake, or disconnected"},
      {"latest_handshake", Integer(), "Unix timestamp of last handshake (0 = never)"},
      {"transfer_rx", Integer(), "Total bytes received"},
      {"transfer_tx", Integer(), "Total bytes sent"},
  });
  // A value has to fit both parts at once. That works because neither part forbids keys it does
  // not list; "additionalProperties": false in WgUpstream would make it refuse the live fields. A
  // new field of the tunnel record goes into WgUpstreamSchema and shows here through the
  // reference.
  return Json{{"type", "object"},
              {"description", "WireGuard upstream with live status"},
              {"allOf", Json::array({SchemaRef("WgUpstream"), std::move(live)})}};
}

// --- The host package check ---

Json EnvironmentCheckSchema() {
  // Used in one place and so kept inline, without a name in buildSchemas. An empty version is the
  // normal value for a package that is not installed.
  Json package = ObjectOf({
      {"name", String(), "Package name"},
      {"description", String(), "What the package provides"},
      {"category", String(), "Package category group"},
      {"version", String(), "Installed version (empty if not installed)"},
      {"installed", Boolean(), "Whether the package is installed"},
      {"required", Boolean(), "Whether the package is required (vs optional)"},
      {"install_cmd", String(), "apt-get command to install this package"},
  });
  // The flag looks at required packages, while the installed and total counts are described over
  // all those checked. With ten checked and one optional package absent, nine are installed and
  // the flag is still true. Do not derive one from the other.
  return ObjectOf({
      {"packages", ArrayOf(std::move(package))},
      {"all_installed", Boolean(), "True if all required packages are installed"},
      {"installed_count", Integer(), "Number of installed packages"},
      {"total_count", Integer(), "Total number of packages checked"},
      {"missing_count", Integer(), "Number of missing packages"},
      {"install_all_cmd", String(), "Command to install all missing required packages"},
  });
}

}  // namespace

// The keys are the names SchemaRef puts after "#/components/schemas/", and they are matched by
// exact spelling. References are plain text and not checked here, so renaming an entry means
// changing each SchemaRef to it, such as "Permission" in ResourceGroup. The order of the entries
// does not matter, since a reference finds its target by name. A new record needs a line here; its
// function alone does not put it into the document.
Json buildSchemas() {
  return Json{
      {"ApiResponse", ApiResponseSchema()},
      {"Network", NetworkSchema()},
      {"NetworkRoute", NetworkRouteSchema()},
      {"NetworkWireGuard", NetworkWireGuardSchema()},
      {"NetworkOpenVPN", NetworkOpenVPNSchema()},
      {"NetworkIKEv2", NetworkIKEv2Schema()},
      {"NetworkFirewall", NetworkFirewallSchema()},
      {"PortForwarding", PortForwardingSchema()},
      {"Client", ClientSchema()},
      {"ClientProtocols", ClientProtocolsSchema()},
      {"WireGuardKeys", WireGuardKeysSchema()},
      {"WireGuardSettings", WireGuardSettingsSchema()},
      {"WireGuardStatus", WireGuardStatusSchema()},
      {"WireGuardConf", WireGuardConfSchema()},
      {"OpenVPNConf", OpenVPNConfSchema()},
      {"OpenVPNSettings", OpenVPNSettingsSchema()},
      {"Ikev2Conf", Ikev2ConfSchema()},
      {"Ikev2AdvancedSettings", Ikev2AdvancedSettingsSchema()},
      {"FirewallConfig", FirewallConfigSchema()},
      {"FirewallRule", FirewallRuleSchema()},
      {"GlobalFirewallRule", GlobalFirewallRuleSchema()},
      {"NetworkFirewallRule", NetworkFirewallRuleSchema()},
      {"DnsConf", DnsConfSchema()},
      {"DnsRecord", DnsRecordSchema()},
      {"AdBlockList", AdBlockListSchema()},
      {"AdBlockConfig", AdBlockConfigSchema()},
      {"OtlConf", OtlConfSchema()},
      {"Olt", OltSchema()},
      {"OtlWireGuardConf", OtlWireGuardConfSchema()},
      {"OtlIKEv2Conf", OtlIKEv2ConfSchema()},
      {"OtlOpenVPNConf", OtlOpenVPNConfSchema()},
      {"MonitoringConfig", MonitoringConfigSchema()},
      {"BackupConfig", BackupConfigSchema()},
      {"Backup", BackupSchema()},
      {"SystemConfig", SystemConfigSchema()},
      {"ApiToken", ApiTokenSchema()},
      {"User", UserSchema()},
      {"PermissionGroup", PermissionGroupSchema()},
      {"Permission", PermissionSchema()},
      {"ResourceGroup", ResourceGroupSchema()},
      {"CertificateStatus", CertificateStatusSchema()},
      {"TrafficPeriod", TrafficPeriodSchema()},
      {"TcClassInfo", TcClassInfoSchema()},
      {"TcInterfaceInfo", TcInterfaceInfoSchema()},
      {"TcClientStats", TcClientStatsSchema()},
      {"Upstream", UpstreamSchema()},
      {"WgUpstream", WgUpstreamSchema()},
      {"WgUpstreamStatus", WgUpstreamStatusSchema()},
      {"EnvironmentCheck", EnvironmentCheckSchema()},
  };
}

}  // namespace corvatel::web::openapi
