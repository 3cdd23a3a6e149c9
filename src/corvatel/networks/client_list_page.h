// One page of the client list, filtered and ordered on the server: what the
// console's client table asks for instead of the whole list, which at ten
// thousand clients is megabytes of JSON and seconds of the browser's time.
//
// The table used to filter and order every row itself; a user who types the
// same filter text or orders by the same column must see the same rows as
// then. So the filter is the table's "smart" search: the text is cut into
// words at blanks (a double-quoted phrase is one word), a row matches when
// every word occurs, case-insensitively, in the row's searchable texts (a
// word led by "!" must not occur), and those texts are what the table
// searched: name, username, network, IPv4 address, the three protocol
// flags as "true"/"false", the status and the bandwidth text ("∞ / 10M").
// Ordering compares the same texts in lower case, or as numbers in a column
// where every value is one (clients named 20, 999, 1001); the bandwidth column
// orders by its numbers (unlimited first) when some client of the list is
// unlimited, as the table's locale-aware ordering of "∞" texts did, and as
// plain text otherwise. Rows that compare equal keep the list's name order
// (reversed when the first ordering column runs downwards). Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvatel/networks/clients.h"

namespace corvatel {

// The orderable columns of the client table, by their keys in a request.
enum class ClientListColumn { Name, Username, Network, IPv4, WireGuard, OpenVPN, IKEv2, Status, Bandwidth };
inline constexpr size_t kClientListColumns = 9;

// The column of a request's key ("name", "username", "network_name", "ipv4",
// "wireguard", "openvpn", "ikev2", "status", "bandwidth"); nullopt for any
// other text.
std::optional<ClientListColumn> ClientListColumnOf(std::string_view key);

struct ClientListOrder {
  ClientListColumn column = ClientListColumn::Name;
  bool descending = false;
};

struct ClientListQuery {
  size_t start = 0;                    // the first row of the page, counted in the filtered list
  size_t length = 25;                  // at most this many rows
  std::string search;                  // the filter text; empty keeps every row
  std::vector<ClientListOrder> order;  // first column first; none keeps name order
};

struct ClientListPage {
  size_t total = 0;     // clients in the list
  size_t filtered = 0;  // clients the filter keeps
  std::vector<ClientAPIView> rows;
};

// The page `query` asks for of `clients`, which come in the list's own
// order (by name).
ClientListPage PageOfClients(const std::vector<ClientAPIView>& clients, const ClientListQuery& query);

}  // namespace corvatel
