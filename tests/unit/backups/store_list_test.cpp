// What a restore does with each file of an archive, by the store that owns
// its folder: the files the stores read are taken, those they ignore or
// make anew are left out, and anything else refuses the archive.
#include "corvatel/backups/store_list.h"

#include <string>

#include <gtest/gtest.h>

namespace corvatel::testing {
namespace {

TEST(StoreListTest, EachFileHasTheFateItsStoreGivesIt) {
  // A name of 64 characters is taken by the token store, whereas the short name "mine" in the
  // table is refused.
  const std::string token(64, 'a');
  const std::string attributes = "unique_subject = no\n";
  // Starts with the very line that makes the other content acceptable, so the test fails if the
  // check looks at the first line alone or merely searches for it.
  const std::string planted = "unique_subject = no\nRANDFILE = /etc/shadow\n";
  struct Case {
    std::string path;
    // Null asks for the fate by path alone. For index.txt.attr that gives kTaken, and only a look
    // at the content can turn it into kLeftOut.
    const std::string* content;
    FileFate fate;
  };
  // Neighbouring rows differ in one detail to pin each rule: a network's folder takes the file
  // bearing its own name but not "extra", and a list directly in dns/adblock is left out while one
  // a folder deeper refuses the archive.
  const Case cases[] = {
      {"networks/office/office", nullptr, FileFate::kTaken},
      {"networks/office/extra", nullptr, FileFate::kRefused},
      {"clients/alice/alice", nullptr, FileFate::kTaken},
      {"clients/alice/statistics/2026/03/05.traffic", nullptr, FileFate::kTaken},
      {"clients/alice/statistics/2026_01", nullptr, FileFate::kLeftOut},
      {"clients/alice/notes", nullptr, FileFate::kRefused},
      {"firewall/rules", nullptr, FileFate::kTaken},
      {"firewall/evil.sh", nullptr, FileFate::kRefused},
      {"firewall/.rules.tmp-Ab12Cd", nullptr, FileFate::kLeftOut},
      {"firewall/kept_start_rules", nullptr, FileFate::kLeftOut},
      {"dns/config", nullptr, FileFate::kTaken},
      {"dns/adblock/list.txt", nullptr, FileFate::kLeftOut},
      {"dns/adblock/sub/list.txt", nullptr, FileFate::kRefused},
      {"otl/list", nullptr, FileFate::kLeftOut},
      {"otl/OpenVPN.config", nullptr, FileFate::kTaken},
      {"openvpn/pki/issued/alice.crt", nullptr, FileFate::kTaken},
      {"openvpn/pki/vars", nullptr, FileFate::kLeftOut},
      {"openvpn/pki/index.txt.attr", nullptr, FileFate::kTaken},
      {"openvpn/pki/index.txt.attr", &attributes, FileFate::kTaken},
      {"openvpn/pki/index.txt.attr", &planted, FileFate::kLeftOut},
      {"openvpn/server.conf", nullptr, FileFate::kRefused},
      {"api_tokens/" + token, nullptr, FileFate::kTaken},
      {"api_tokens/mine", nullptr, FileFate::kRefused},
      {"users/alice", nullptr, FileFate::kTaken},
      {"users/al1ce", nullptr, FileFate::kRefused},
      {"upstreams/far.json", nullptr, FileFate::kTaken},
      {"upstreams/far.sh", nullptr, FileFate::kRefused},
      {"backups/config", nullptr, FileFate::kRefused},
      {"etc/passwd", nullptr, FileFate::kRefused},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(FateOf(test.path, test.content).fate, test.fate) << test.path;
  }
}

TEST(StoreListTest, ArchivesCarryEveryStoreButTheAccountsAndCertificates) {
  for (const StoreDescription& store : Stores()) {
    const bool accounts = store.folder == "users" || store.folder == "ssl";
    EXPECT_EQ(store.archived, !accounts) << store.folder;
    // Compares addresses, so FindStore() must point into the same list that Stores() hands out; an
    // equal copy would fail.
    EXPECT_EQ(FindStore(store.folder), &store);
  }
  // An unknown folder gives null, in line with backups/config being refused above.
  EXPECT_EQ(FindStore("backups"), nullptr);
}

}  // namespace
}  // namespace corvatel::testing
