/*
 * Builds the comment of a client's mark rule and takes it apart again, both from the same three
 * constants, so writer and reader cannot drift apart.
 */
#include "corvatel/firewall/client_mark_comments.h"

namespace corvatel {

namespace {

constexpr std::string_view kDownloadHead = "auto_mangle_dst_";
constexpr std::string_view kUploadHead = "auto_mangle_src_";
constexpr std::string_view kIPv6Part = "ipv6_";

}  // namespace

// An empty `client` still gives a comment, but one ParseClientMarkComment answers with nullopt.
std::string ClientMarkComment(MarkDirection direction, IpFamily family, std::string_view client) {
  std::string comment(direction == MarkDirection::kDownload ? kDownloadHead : kUploadHead);
  if (family == IpFamily::kIPv6) comment += kIPv6Part;
  return comment + std::string(client);
}

std::optional<ClientMarkOwner> ParseClientMarkComment(std::string_view comment, IpFamily family) {
  MarkDirection direction;
  if (comment.starts_with(kDownloadHead)) {
    direction = MarkDirection::kDownload;
  } else if (comment.starts_with(kUploadHead)) {
    direction = MarkDirection::kUpload;
  } else {
    return std::nullopt;
  }
  // Serves both directions only because the two heads are equally long, 16 characters each.
  comment.remove_prefix(kDownloadHead.size());
  if (family == IpFamily::kIPv6) {
    if (!comment.starts_with(kIPv6Part)) return std::nullopt;
    comment.remove_prefix(kIPv6Part.size());
  }
  // A bare head, such as "auto_mangle_dst_", names no client.
  if (comment.empty()) return std::nullopt;
  return ClientMarkOwner{std::string(comment), direction};
}

}  // namespace corvatel
