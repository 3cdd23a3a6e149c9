/*
 * Tests the rule for network and client names, the two ways of making a name from text, and the
 * JSON form. FromText takes whatever it is given and leaves the verdict to IsValid, while Parse
 * refuses a bad name with a message. Decoding a record behaves like FromText, so a name that was
 * read must still be asked whether it is valid.
 */
#include "base/record_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvatel {
namespace {

struct NameCase {
  const char* name;
  std::string text;
  bool valid;  // may become a path, a chain name or a command argument
};

// Network and client names follow one rule; each type is checked alone so
// that a change to one of them shows.
TEST(RecordName, ValidOnlyForLettersDigitsDashAndUnderscore) {
  // The length 7 in the row with the NUL is needed: without it the string would end at "off",
  // which is a valid name. The two rows built from kMaxNameLength stand on either side of the
  // limit and follow it if it changes.
  const std::vector<NameCase> cases = {
      {"letters", "office", true},
      {"digits, dash and underscore", "my-net_2", true},
      {"one character", "a", true},
      {"longest name", std::string(kMaxNameLength, 'n'), true},
      {"one too long", std::string(kMaxNameLength + 1, 'n'), false},
      {"empty", "", false},
      {"blank inside", "my net", false},
      {"slash", "a/b", false},
      {"parent folder", "..", false},
      {"dot", "a.b", false},
      {"trailing line feed", "office\n", false},
      {"nul inside", std::string("off\0ice", 7), false},
      {"non-ASCII letter", "b\xc3\xbcro", false},
      {"option-like", "-x", true},
  };
  for (const auto& c : cases) {
    const NetworkName network = NetworkName::FromText(c.text);
    EXPECT_EQ(network.IsValid(), c.valid) << c.name;
    EXPECT_EQ(network.Text(), c.text) << c.name << ": text kept as read";
    const ClientName client = ClientName::FromText(c.text);
    EXPECT_EQ(client.IsValid(), c.valid) << c.name;
    EXPECT_EQ(client.Text(), c.text) << c.name << ": text kept as read";

    Result<NetworkName> parsedNetwork = NetworkName::Parse(c.text);
    Result<ClientName> parsedClient = ClientName::Parse(c.text);
    // These stop the test on a mismatch, because the lines below dereference the results or read
    // their errors and need to know which of the two they hold.
    ASSERT_EQ(parsedNetwork.ok(), c.valid) << c.name;
    ASSERT_EQ(parsedClient.ok(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(*parsedNetwork, network) << c.name;
      EXPECT_EQ(*parsedClient, client) << c.name;
    } else {
      // A name too long is told its limit, not that its letters are wrong.
      const std::string expected = c.text.size() > kMaxNameLength ? "Wrong name (at most 64 characters)"
                                                                  : "Wrong name (only letters, numbers and '_', '-')";
      // The empty name gets the message about letters, since its size 0 is not above the limit.
      EXPECT_EQ(parsedNetwork.error().message, expected) << c.name;
      EXPECT_EQ(parsedClient.error().message, expected) << c.name;
    }
  }
}

TEST(RecordName, NoNameIsEmptyAndInvalid) {
  EXPECT_TRUE(NetworkName().empty());
  EXPECT_FALSE(NetworkName().IsValid());
  EXPECT_TRUE(ClientName().empty());
  EXPECT_FALSE(ClientName().IsValid());
}

// The JSON keys are set by Fields() and need not match the member names: network is stored as
// "network_name" and client as "name".
struct NamesHolder {
  NetworkName network;
  ClientName client;
  static const RecordFields<NamesHolder>& Fields() {
    static const RecordFields<NamesHolder> fields = {Field("network_name", &NamesHolder::network),
                                                     Field("name", &NamesHolder::client)};
    return fields;
  }
};

TEST(RecordName, TravelsAsItsText) {
  NamesHolder holder;
  ASSERT_TRUE(DecodeRecordOver(R"({"network_name":"office","name":"bad name"})", holder).ok());
  EXPECT_TRUE(holder.network.IsValid());
  EXPECT_EQ(holder.client.Text(), "bad name") << "an odd stored name is read as it is";
  EXPECT_FALSE(holder.client.IsValid());
  EXPECT_EQ(EncodeRecord(holder), R"({"network_name":"office","name":"bad name"})");

  // Null counts as success and changes nothing, while the number 7 below is an error and changes
  // nothing either.
  EXPECT_TRUE(DecodeRecordOver(R"({"network_name":null})", holder).ok());
  EXPECT_EQ(holder.network.Text(), "office") << "null keeps the old name";
  EXPECT_FALSE(DecodeRecordOver(R"({"name":7})", holder).ok());
  EXPECT_EQ(holder.client.Text(), "bad name");
}

}  // namespace
}  // namespace corvatel
