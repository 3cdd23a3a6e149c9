// The restore's check of the certificates and keys it takes: a staged tree
// of a sound PKI passes; each broken part refuses the whole archive,
// naming the entry.
#include "corvatel/backups/restored_pki.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "support/pem_fixtures.h"
#include "support/temp_dir.h"

namespace corvatel::testing {
namespace {

using Files = std::map<std::string, std::string>;

// An index line has six fields separated by tabs: status, expiry, revocation time, serial, file
// name and subject. The third is empty because the certificate is valid, which is why two tabs
// stand together. Serial 1A2B matches certs_by_serial/1A2B.pem in SoundPki().
constexpr char kLeafLine[] = "V\t21231122000000Z\t\t1A2B\tunknown\t/CN=leaf\n";

// The PKI folder of a CA that issued one certificate, with its revocation
// list and TLS auth key.
Files SoundPki() {
  // The entries depend on each other: keys match their certificates, the CA signed the leaf and
  // the list, and the index names a serial that is present. A case that swaps one entry therefore
  // breaks one relation, unless it swaps the related entries too.
  return {
      {"openvpn/pki/ca.crt", pem::kCa1Cert},
      {"openvpn/pki/private/ca.key", pem::kCa1Key},
      {"openvpn/pki/issued/leaf.crt", pem::kLeafCert},
      {"openvpn/pki/private/leaf.key", pem::kLeafKey},
      {"openvpn/pki/certs_by_serial/1A2B.pem", pem::kLeafCert},
      {"openvpn/pki/crl.pem", pem::kCa1Crl},
      {"openvpn/pki/index.txt", kLeafLine},
      {"openvpn/pki/index.txt.attr", "unique_subject = no\n"},
      {"openvpn/pki/ta.key", pem::kStaticKey},
      {"openvpn/pki/dh.pem", pem::kDh2048},
      {"openvpn/pki/reqs/leaf.req", pem::kLeafRequest},
  };
}

// Building the record with Json escapes quotes and line breaks in the arguments. A certificate
// text with a quote and further members after it stays inside the ca_cert string, so the case
// tests the check of that value and not the JSON parser.
std::string Ikev2Record(const std::string& caCert, const std::string& caKey) {
  return Json{{"ca_cert", caCert}, {"ca_key", caKey}}.dump();
}

// Writes the files into a temporary tree and runs the check on it. The tree lasts until the
// outcome has been returned, and a new one is made for each call, so cases share no files.
Outcome Checked(const Files& files, const std::vector<std::string>& stores = {"openvpn", "ikev2"}) {
  TempDir staged;
  for (const auto& [name, content] : files) {
    const auto path = staged / name;
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(MakeDirectories(path.parent_path()));
    EXPECT_TRUE(WriteFileAtomically(path, content, 0600));
  }
  // The staged folder is passed with a slash at its end.
  return CheckRestoredPki(staged.path().string() + "/", stores);
}

// Lays each case's changes over a sound PKI and compares the complete message, which pins both the
// entry named and the reason given.
TEST(RestoredPkiTest, EachBrokenPartRefusesTheArchiveNamingItsEntry) {
  struct Case {
    const char* label;
    Files changes;  // over the sound PKI; an empty content removes the file
    const char* message;  // empty: taken
  };
  // A std::string, so that the cases can join further text to it with +.
  const std::string ca = pem::kCa1Cert;
  // For the issued certificate of another CA, the CA certificate, its key and the list are all
  // swapped together. They agree with one another, so the leaf is the first entry that fails. Of
  // the two index lines for the absent serial 3C4D, the valid one is refused and the revoked one
  // is taken, since a revoked certificate may be gone. The five-field line lacks the empty
  // revocation time, so its serial stands in third place.
  const Case cases[] = {
      {"a sound PKI", {}, ""},
      {"directives before the CA certificate",
       {{"openvpn/pki/ca.crt", "</ca>\nscript-security 2\nup \"/bin/sh -c 'id'\"\n<ca>\n" + ca}},
       "openvpn/pki/ca.crt: holds text before its PEM block"},
      {"a CA with a second PEM block",
       {{"openvpn/pki/ca.crt", ca + pem::kCa2Cert}},
       "openvpn/pki/ca.crt: holds more than one PEM block"},
      {"a CA key of another CA",
       {{"openvpn/pki/private/ca.key", pem::kCa2Key}},
       "openvpn/pki/private/ca.key: is not the key of its certificate"},
      {"an encrypted CA key",
       {{"openvpn/pki/private/ca.key", pem::kCa1EncryptedKey}},
       "openvpn/pki/private/ca.key: is an encrypted key"},
      {"a CA certificate without its key",
       {{"openvpn/pki/private/ca.key", ""}},
       "openvpn/pki/private/ca.key: is missing"},
      {"a garbage CRL", {{"openvpn/pki/crl.pem", "garbage\n"}}, "openvpn/pki/crl.pem: holds no PEM block"},
      {"a CRL of another CA", {{"openvpn/pki/crl.pem", pem::kCa2Crl}}, "openvpn/pki/crl.pem: is not signed by the CA"},
      {"an issued certificate of another CA",
       {{"openvpn/pki/ca.crt", pem::kCa2Cert},
        {"openvpn/pki/private/ca.key", pem::kCa2Key},
        {"openvpn/pki/crl.pem", pem::kCa2Crl}},
       "openvpn/pki/issued/leaf.crt: is not signed by the CA"},
      {"a client certificate with a directive after it",
       {{"openvpn/pki/issued/leaf.crt", std::string(pem::kLeafCert) + "</cert>\nup /bin/true\n"}},
       "openvpn/pki/issued/leaf.crt: holds text after its PEM block"},
      {"a client key of another pair",
       {{"openvpn/pki/private/leaf.key", pem::kCa1Key}},
       "openvpn/pki/private/leaf.key: is not the key of its certificate"},
      {"an index line of five fields",
       {{"openvpn/pki/index.txt", "V\t21231122000000Z\t1A2B\tunknown\t/CN=leaf\n"}},
       "openvpn/pki/index.txt: a line has 5 fields, not 6"},
      {"an index line naming no certificate",
       {{"openvpn/pki/index.txt", std::string(kLeafLine) + "V\t21231122000000Z\t\t3C4D\tunknown\t/CN=gone\n"}},
       "openvpn/pki/index.txt: names the certificate 3C4D, which the archive lacks"},
      {"a revoked line without its time",
       {{"openvpn/pki/index.txt", "R\t21231122000000Z\t\t1A2B\tunknown\t/CN=leaf\n"}},
       "openvpn/pki/index.txt: a line's revocation time does not match its status"},
      {"a revoked line of a certificate that is gone",
       {{"openvpn/pki/index.txt", "R\t21231122000000Z\t240101000000Z,keyCompromise\t3C4D\tunknown\t/CN=gone\n"}},
       ""},
      {"no attribute file beside a used index",
       {{"openvpn/pki/index.txt.attr", ""}},
       "openvpn/pki/index.txt.attr: is missing or not \"unique_subject = no\""},
      {"no index", {{"openvpn/pki/index.txt", ""}}, "openvpn/pki/index.txt: is missing"},
      {"DH parameters that are none", {{"openvpn/pki/dh.pem", "not a dh\n"}}, "openvpn/pki/dh.pem: holds no PEM block"},
      {"a DH group too small",
       {{"openvpn/pki/dh.pem", pem::kDh512}},
       "openvpn/pki/dh.pem: holds a 512-bit group, less than 2048 bits"},
      {"a certificate for DH parameters",
       {{"openvpn/pki/dh.pem", ca}},
       "openvpn/pki/dh.pem: is a \"CERTIFICATE\" PEM block, not DH parameters"},
      {"a request that is none",
       {{"openvpn/pki/reqs/leaf.req", "garbage\n"}},
       "openvpn/pki/reqs/leaf.req: holds no PEM block"},
      {"a revoked certificate of another CA",
       {{"openvpn/pki/revoked/certs_by_serial/3C4D.crt", pem::kCa2Cert}},
       "openvpn/pki/revoked/certs_by_serial/3C4D.crt: is not signed by the CA"},
      {"a TLS auth key with a directive after it",
       {{"openvpn/pki/ta.key", std::string(pem::kStaticKey) + "</tls-auth>\nup /bin/true\n"}},
       "openvpn/pki/ta.key: holds text after its key"},
      {"an IKEv2 CA with JSON after it",
       {{"ikev2/IKEv2.conf", Ikev2Record(ca + "\",\n\"addr\": \"attacker.example", pem::kCa1Key)}},
       "ikev2/IKEv2.conf: ca_cert holds text after its PEM block"},
      {"an IKEv2 CA key of another CA",
       {{"ikev2/IKEv2.conf", Ikev2Record(ca, pem::kCa2Key)}},
       "ikev2/IKEv2.conf: ca_key is not the key of its certificate"},
      {"an IKEv2 encrypted CA key",
       {{"ikev2/IKEv2.conf", Ikev2Record(ca, pem::kCa1EncryptedKey)}},
       "ikev2/IKEv2.conf: ca_key is an encrypted key"},
      {"a sound IKEv2 CA", {{"ikev2/IKEv2.conf", Ikev2Record(ca, pem::kCa1Key)}}, ""},
  };
  for (const Case& c : cases) {
    Files files = SoundPki();
    for (const auto& [name, content] : c.changes) {
      // Empty content stands for a missing file, so an entry that is present but empty cannot be
      // expressed in this table.
      if (content.empty()) {
        files.erase(name);
      } else {
        files[name] = content;
      }
    }
    const Outcome checked = Checked(files);
    if (std::string(c.message).empty()) {
      // The message is printed on failure, since it tells which entry was refused by mistake.
      EXPECT_TRUE(checked.IsDone()) << c.label << ": " << checked.message();
    } else {
      // The kind is compared as well, so a failure of another kind with the same text would not
      // pass.
      EXPECT_EQ(checked.kind(), Outcome::Kind::kRefused) << c.label;
      EXPECT_EQ(checked.message(), c.message) << c.label;
      // The entry is named in the message alone; the outcome's field stays empty.
      EXPECT_TRUE(checked.field().empty()) << c.label;
    }
  }
}

// Without the CA's certificate and key only what needs no CA may come;
// each of those files is still read as its kind.
TEST(RestoredPkiTest, WithoutACaNothingItWouldSignIsTaken) {
  // An index holding only a blank line counts as empty: it names no certificate, so it needs
  // neither a CA nor the index.txt.attr that a used index must have beside it.
  const Files withoutCa = {
      {"openvpn/pki/dh.pem", pem::kDh2048},
      {"openvpn/pki/ta.key", pem::kStaticKey},
      {"openvpn/pki/index.txt", "\n"},
  };
  struct Case {
    const char* label;
    Files added;
    std::string message;  // empty: taken
  };
  // Builds the expected refusal for an entry that only a CA could vouch for, so the cases differ
  // just in the path.
  const auto noCa = [](const std::string& entry) {
    return entry + ": has no CA to be checked against (ca.crt and private/ca.key are missing)";
  };
  // The revocation list holds "junk" and is still refused for the lack of a CA, so that reason
  // comes before its content is read. The TLS auth key and the DH parameters need no CA and are
  // refused for what they hold. The IKEv2 key has a message of its own, because its certificate
  // belongs in the same record and not in ca.crt.
  const Case cases[] = {
      {"the files a panel without a CA holds", {}, ""},
      {"an issued certificate", {{"openvpn/pki/issued/leaf.crt", pem::kLeafCert}}, noCa("openvpn/pki/issued/leaf.crt")},
      {"a certificate by serial",
       {{"openvpn/pki/certs_by_serial/1A2B.pem", pem::kLeafCert}},
       noCa("openvpn/pki/certs_by_serial/1A2B.pem")},
      {"a client key", {{"openvpn/pki/private/leaf.key", pem::kLeafKey}}, noCa("openvpn/pki/private/leaf.key")},
      {"a revoked key",
       {{"openvpn/pki/revoked/private_by_serial/1A2B.key", pem::kLeafKey}},
       noCa("openvpn/pki/revoked/private_by_serial/1A2B.key")},
      {"a revocation list", {{"openvpn/pki/crl.pem", "junk"}}, noCa("openvpn/pki/crl.pem")},
      {"an index line", {{"openvpn/pki/index.txt", kLeafLine}}, noCa("openvpn/pki/index.txt")},
      {"a TLS auth key that is none",
       {{"openvpn/pki/ta.key", "garbage"}},
       "openvpn/pki/ta.key: is not an OpenVPN static key"},
      {"a DH group too small",
       {{"openvpn/pki/dh.pem", pem::kDh512}},
       "openvpn/pki/dh.pem: holds a 512-bit group, less than 2048 bits"},
      {"an IKEv2 CA key without its certificate",
       {{"ikev2/IKEv2.conf", Ikev2Record("", pem::kCa1Key)}},
       "ikev2/IKEv2.conf: ca_key has no certificate to be checked against"},
  };
  for (const Case& c : cases) {
    Files files = withoutCa;
    // Assigning by name also replaces an entry of the base set, as the index, ta.key and dh.pem
    // cases need.
    for (const auto& [name, content] : c.added) files[name] = content;
    const Outcome checked = Checked(files);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.IsDone()) << c.label << ": " << checked.message();
    } else {
      EXPECT_EQ(checked.message(), c.message) << c.label;
    }
  }
}

// Both stores are broken here, and the list of stores decides which fault is reported.
TEST(RestoredPkiTest, OnlyTheStoresTheRestoreReplacesAreChecked) {
  Files files = SoundPki();
  files["openvpn/pki/crl.pem"] = "garbage\n";
  // The certificate is garbage and the key is empty; the message expected below is the one about
  // the certificate.
  files["ikev2/IKEv2.conf"] = Ikev2Record("garbage", "");
  // Neither broken file belongs to the store "networks", so the same tree passes.
  EXPECT_TRUE(Checked(files, {"networks"}).IsDone());
  // The garbage revocation list is under openvpn and goes unmentioned when only ikev2 is replaced.
  EXPECT_EQ(Checked(files, {"ikev2"}).message(), "ikev2/IKEv2.conf: ca_cert holds no PEM block");
  // With both stores named but no files at all, there is nothing to check and the archive is
  // taken.
  EXPECT_TRUE(Checked({}, {"openvpn", "ikev2"}).IsDone()) << "an archive without a CA";
}

}  // namespace
}  // namespace corvatel::testing
