// The grammar of the clients' mark-rule comments, as the rules' writer
// makes them and every reader takes them.
#include "corvatel/firewall/client_mark_comments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvatel {
namespace {

// The forms overlap: an IPv4 download rule of client "ipv6_bob" and an IPv6 download rule of
// client "bob" both read "auto_mangle_dst_ipv6_bob". The text alone cannot tell them apart, so a
// reader has to pass the family of the table it found the rule in.
TEST(ClientMarkCommentTest, EveryWrittenFormReadsBackInItsFamilyAlone) {
  struct Case {
    MarkDirection direction;
    IpFamily family;
    std::string client;
    std::string comment;
  } cases[] = {
      {MarkDirection::kDownload, IpFamily::kIPv4, "bob", "auto_mangle_dst_bob"},
      {MarkDirection::kUpload, IpFamily::kIPv4, "bob", "auto_mangle_src_bob"},
      {MarkDirection::kDownload, IpFamily::kIPv6, "bob", "auto_mangle_dst_ipv6_bob"},
      {MarkDirection::kUpload, IpFamily::kIPv6, "bob", "auto_mangle_src_ipv6_bob"},
      {MarkDirection::kDownload, IpFamily::kIPv4, "ipv6_bob", "auto_mangle_dst_ipv6_bob"},
      {MarkDirection::kUpload, IpFamily::kIPv6, "ipv6_bob", "auto_mangle_src_ipv6_ipv6_bob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientMarkComment(c.direction, c.family, c.client), c.comment);
    // Reads the expected text back under the family that wrote it. The ASSERT stops before an
    // empty optional is dereferenced.
    const std::optional<ClientMarkOwner> read = ParseClientMarkComment(c.comment, c.family);
    ASSERT_TRUE(read) << c.comment;
    EXPECT_EQ(read->Client, c.client) << c.comment;
    EXPECT_EQ(read->Direction, c.direction) << c.comment;
  }
}

// A prefix with nothing after it is refused as well: "auto_mangle_src_ipv6_" read as IPv6 leaves
// an empty client name, which must not come back as an owner.
TEST(ClientMarkCommentTest, OtherCommentsNameNoClient) {
  struct Case {
    std::string comment;
    IpFamily family;
  } cases[] = {
      {"auto_mangle_dst_bob", IpFamily::kIPv6},  // an IPv6 rule always says "ipv6_"
      {"auto_mangle_dst_", IpFamily::kIPv4},
      {"auto_mangle_src_ipv6_", IpFamily::kIPv6},
      {"auto_nat_office", IpFamily::kIPv4},
      {"auto_mangle_bob", IpFamily::kIPv4},
      {"mangle_dst_bob", IpFamily::kIPv4},
      {"", IpFamily::kIPv4},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClientMarkComment(c.comment, c.family), std::nullopt) << c.comment;
}

}  // namespace
}  // namespace corvatel
