#include "corvatel/dns/adblock_download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"

namespace corvatel {

namespace {

constexpr long kTimeoutSeconds = 60;
constexpr long kMaxRedirects = 10;

bool IsLoopback(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.Is4()) return b[12] == 127;
  return ip == *IpAddress::Parse("::1");
}

bool IsLinkLocal(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.Is4()) return b[12] == 169 && b[13] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IsUnspecifiedOrMulticast(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.Is4()) return (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) || (b[12] >= 224 && b[12] <= 239);
  return ip == IpAddress() || b[0] == 0xff;
}

std::optional<IpAddress> FromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  IpAddress::Bytes bytes{};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], &in->sin_addr, 4);
    return IpAddress(bytes);
  }
  if (addr->sa_family == AF_INET6) {
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return IpAddress(bytes);
  }
  return std::nullopt;
}

bool IsAddressOfThisHost(const IpAddress& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    std::optional<IpAddress> own = FromSockaddr(entry->ifa_addr);
    found = own && *own == ip;
  }
  ::freeifaddrs(list);
  return found;
}

int ConsolePort() { return static_cast<int>(ParseDecimal(Config.WebPort).value_or(-1)); }

struct Transfer {
  AdBlockListParser parser;
  size_t received = 0;
  std::string failure;  // why the body was refused, for the error
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->received += bytes;
  if (transfer->received > kAdBlockMaxBody) {
    transfer->failure = "list larger than " + std::to_string(kAdBlockMaxBody) + " bytes";
    return 0;
  }
  if (auto fed = transfer->parser.Feed(std::string_view(data, bytes)); !fed) {
    transfer->failure = fed.error().message;
    return 0;
  }
  return bytes;
}

// Runs once a connection stands and before the request goes out, for the
// first address and after every redirect.
int OnConnected(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort) {
  auto* transfer = static_cast<Transfer*>(user);
  std::optional<IpAddress> peer = IpAddress::Parse(primaryIp);
  if (!peer || !AdBlockPeerAllowed(*peer, primaryPort, IsAddressOfThisHost(*peer), AdBlockLoopbackAllowed())) {
    transfer->failure = std::string("address not allowed: ") + primaryIp;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// A URL as the HTTP client itself reads it. The same parse decides
// whether a list may be added and is what the download then fetches: the
// client takes host forms an address parser of our own would not (127.1,
// 2130706433, 0x7f000001 all reach 127.0.0.1), so checking any other
// reading of the text lets such an address through.
using ParsedURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

ParsedURL ParseURL(std::string_view url) {
  ParsedURL parsed(curl_url(), &curl_url_cleanup);
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) parsed.reset();
  return parsed;
}

std::string URLPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string copy(text);
  curl_free(text);
  return copy;
}

// The client has already refused a port outside 0 to 65535.
URLTarget TargetOf(CURLU* url) {
  URLTarget target;
  target.host = URLPart(url, CURLUPART_HOST);
  if (target.host.starts_with('[') && target.host.ends_with(']')) {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = static_cast<int>(ParseDecimal(URLPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or(-1));
  return target;
}

// "" when a list may come from `target`, else the message. A name is
// checked again on the address it resolves to, at every connection.
std::string TargetRefusal(URLTarget target) {
  target.host = AsciiLower(target.host);
  // A resolver takes "host." as "host".
  if (target.host.ends_with('.')) target.host.pop_back();
  if (target.host.empty()) return "URL must name a host";
  if (target.host == "localhost" || target.host.ends_with(".localhost")) {
    return AdBlockLoopbackAllowed() && target.port != ConsolePort() ? "" : kListURLNotAllowed;
  }
  std::optional<IpAddress> literal = IpAddress::Parse(target.host);
  if (!literal) return "";
  return AdBlockPeerAllowed(*literal, target.port, IsAddressOfThisHost(*literal), AdBlockLoopbackAllowed())
             ? ""
             : kListURLNotAllowed;
}

}  // namespace

bool AdBlockLoopbackAllowed() {
  const char* allowed = std::getenv("CORVATEL_ADBLOCK_ALLOW_LOOPBACK");
  return allowed != nullptr && std::string_view(allowed) == "1";
}

bool AdBlockPeerAllowed(const IpAddress& address, int port, bool local, bool loopbackAllowed) {
  if (IsLinkLocal(address) || IsUnspecifiedOrMulticast(address)) return false;
  if (IsLoopback(address)) return loopbackAllowed && port != ConsolePort();
  return !local;
}

std::optional<URLTarget> ParseURLTarget(std::string_view url) {
  ParsedURL parsed = ParseURL(url);
  if (!parsed) return std::nullopt;
  return TargetOf(parsed.get());
}

std::string CheckAdBlockURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return "URL must not contain blanks or control characters";
  }
  std::optional<URLTarget> target = ParseURLTarget(url);
  if (!target) return kListURLUnreadable;
  return TargetRefusal(*target);
}

Result<ParsedAdBlockList> AdBlockDownloadList(const std::string& url) {
  // A stored list may predate the rule, or the host's own addresses may
  // have changed since it was added.
  ParsedURL parsed = ParseURL(url);
  if (!parsed) return Error{std::string("download failed: ") + kListURLUnreadable};
  if (std::string why = TargetRefusal(TargetOf(parsed.get())); !why.empty()) return Error{"download failed: " + why};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error{"download failed: cannot start the HTTP client"};
  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    std::string why = !transfer.failure.empty() ? transfer.failure
                      : errorText[0] != '\0'    ? std::string(errorText)
                                                : curl_easy_strerror(code);
    return Error{"download failed: " + why};
  }
  if (status != 200) return Error{"HTTP " + std::to_string(status)};
  return transfer.parser.Finish();
}

}  // namespace corvatel
