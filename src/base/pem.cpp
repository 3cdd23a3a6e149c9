/*
 * Reads text that must hold exactly one PEM object of the expected kind, then writes it back in a
 * uniform layout or answers a question about it. OneBlock isolates the block and its label, the
 * typed readers check the label and let OpenSSL parse the block, and the public functions rewrite,
 * convert or compare the result. An OpenVPN static key takes a line parser of its own instead.
 * Error messages are predicates without a subject ("is too long"), so that a caller can put the
 * name of the value in front, as the CA checks do.
 */
#include "base/pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/encoding.h"

namespace corvatel {

namespace {

// Far beyond any key, certificate or revocation list the panel makes.
constexpr size_t kMaxPemText = 256 * 1024;
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kStaticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view kStaticKeyEnd = "-----END OpenVPN Static key V1-----";
// Written as two hex digits a byte: 512 digits, or 16 lines of 32.
constexpr size_t kStaticKeyBytes = 256;

// These deleters let every early return below release its OpenSSL object without a call of its
// own.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct CrlFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The one PEM block `text` holds, without what surrounds it, and its label.
struct Block {
  // A view into the caller's text, so a Block must not outlive that text.
  std::string_view text;
  std::string label;
};

// Accepts blanks around the block and nothing else. The checks run from the general to the
// particular, so the message names the most telling fault: two blocks are reported as such before
// the position or the END line is looked at.
Result<Block> OneBlock(std::string_view text) {
  if (text.size() > kMaxPemText) return Error{"is too long"};
  const std::string_view block = Trimmed(text);
  const size_t begin = block.find(kBegin);
  if (begin == std::string_view::npos) return Error{"holds no PEM block"};
  if (Count(block, kBegin) > 1 || Count(block, kEnd) > 1) return Error{"holds more than one PEM block"};
  if (begin != 0) return Error{"holds text before its PEM block"};
  // For "-----BEGIN CERTIFICATE-----" the search starts at 11, finds the closing dashes at 22, and
  // the line ends at 27, where a line break has to stand.
  const size_t labelEnd = block.find(kDashes, kBegin.size());
  // A missing run of dashes stays npos, which fails both bounds tests below and ends in the BEGIN
  // line error.
  size_t lineEnd = labelEnd == std::string_view::npos ? labelEnd : labelEnd + kDashes.size();
  if (lineEnd < block.size() && block[lineEnd] == '\r') ++lineEnd;
  if (lineEnd >= block.size() || block[lineEnd] != '\n') return Error{"does not begin with a PEM BEGIN line"};
  Block found{block, std::string(block.substr(kBegin.size(), labelEnd - kBegin.size()))};
  const std::string endLine = std::string(kEnd) + found.label + std::string(kDashes);
  const size_t end = block.find(kEnd);
  if (end == std::string_view::npos) return Error{"holds no PEM END line"};
  // The block is trimmed, so everything from the END mark on must equal the END line with the same
  // label. If only its beginning matches, something follows the block; otherwise the line itself
  // is wrong.
  if (block.substr(end) != endLine) {
    return block.substr(end, endLine.size()) == endLine ? Error{"holds text after its PEM block"}
                                                        : Error{"does not end with the END line of its PEM block"};
  }
  return found;
}

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO. The cast
// to int holds because OneBlock has already limited the length to 256 KiB.
Bio ReadingBio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string Written(BIO* bio) {
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Never asks for a pass phrase: an encrypted key is refused, not opened.
int NoPassphrase(char*, int, int, void*) { return -1; }

// What openssl prints for a certificate, as `openssl ca` writes it before
// the block of every certificate it issues.
std::string TextForm(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  // An empty result on failure can't match the text before a block, which is compared only when it
  // starts with "Certificate:", so a failed print leads to a refusal.
  if (X509_print(out.get(), cert) != 1) return "";
  return Written(out.get());
}

Result<Cert> CertificateOf(std::string_view text) {
  // The text form of an issued certificate is the one text allowed before
  // its block, and only when it is that certificate's own.
  const size_t begin = text.find(kBegin);
  // Without a BEGIN mark this is empty, so textForm is false and the substr below never gets npos.
  const std::string_view before = begin == std::string_view::npos ? std::string_view() : text.substr(0, begin);
  const bool textForm = before.starts_with("Certificate:\n");
  // Only text that looks like the printed form is cut off here. Anything else goes in whole, and
  // OneBlock refuses what stands before the block.
  auto block = OneBlock(textForm ? text.substr(begin) : text);
  if (!block) return block.error();
  if (block->label != "CERTIFICATE") return Error{"is a \"" + block->label + "\" PEM block, not a certificate"};
  Bio in = ReadingBio(block->text);
  Cert cert(PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr));
  if (!cert) return Error{"cannot be read as a certificate"};
  // The printed form can be compared only now, since it is made from the parsed certificate. It
  // must match byte for byte, so a text form taken from another certificate or edited by hand is
  // refused.
  if (textForm && before != TextForm(cert.get())) return Error{"holds text before its PEM block"};
  return cert;
}

Result<Crl> CrlOf(std::string_view text) {
  auto block = OneBlock(text);
  if (!block) return block.error();
  if (block->label != "X509 CRL") return Error{"is a \"" + block->label + "\" PEM block, not a revocation list"};
  Bio in = ReadingBio(block->text);
  Crl crl(PEM_read_bio_X509_CRL(in.get(), nullptr, NoPassphrase, nullptr));
  if (!crl) return Error{"cannot be read as a revocation list"};
  return crl;
}

struct PrivateKey {
  Key key;
  bool traditional;  // an "RSA PRIVATE KEY" or "EC PRIVATE KEY" block
};

Result<PrivateKey> PrivateKeyOf(std::string_view text) {
  auto block = OneBlock(text);
  if (!block) return block.error();
  // Comes before the label check so that an encrypted key gets its own message. PKCS#8 shows
  // encryption in the label; the traditional form keeps its usual label and shows it in a
  // Proc-Type header inside the block.
  if (block->label == "ENCRYPTED PRIVATE KEY" || block->text.find("Proc-Type:") != std::string_view::npos) {
    return Error{"is an encrypted key"};
  }
  // Remembered because the parsed key no longer tells which form it came from, and KeyPem writes
  // the same form again.
  const bool traditional = block->label == "RSA PRIVATE KEY" || block->label == "EC PRIVATE KEY";
  if (!traditional && block->label != "PRIVATE KEY") {
    return Error{"is a \"" + block->label + "\" PEM block, not a private key"};
  }
  Bio in = ReadingBio(block->text);
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return Error{"cannot be read as a private key"};
  return PrivateKey{std::move(key), traditional};
}

// Writes the key unencrypted, as the null cipher asks: a traditional key under its RSA or EC
// label, any other as a PKCS#8 "PRIVATE KEY" block.
Result<std::string> KeyPem(const PrivateKey& parsed) {
  Bio out(BIO_new(BIO_s_mem()));
  const int written = parsed.traditional
                          ? PEM_write_bio_PrivateKey_traditional(out.get(), parsed.key.get(), nullptr, nullptr, 0,
                                                                 nullptr, nullptr)
                          : PEM_write_bio_PrivateKey(out.get(), parsed.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  if (written != 1) return Error{"cannot be written as a private key"};
  return Written(out.get());
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Written from the parsed certificate, so a text form before the block and blanks around it are
// dropped, and the Base64 lines get OpenSSL's own length.
Result<std::string> ParsedCertificatePem(std::string_view text) {
  auto cert = CertificateOf(text);
  if (!cert) return cert.error();
  Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert->get()) != 1) return Error{"cannot be written as a certificate"};
  return Written(out.get());
}

Result<std::string> ParsedPrivateKeyPem(std::string_view text) {
  auto key = PrivateKeyOf(text);
  if (!key) return key.error();
  return KeyPem(*key);
}

Result<std::string> ParsedCrlPem(std::string_view text) {
  auto crl = CrlOf(text);
  if (!crl) return crl.error();
  Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_CRL(out.get(), crl->get()) != 1) return Error{"cannot be written as a revocation list"};
  return Written(out.get());
}

// Besides the form, this checks the size of the group: with minBits 2048, a 1024-bit group is
// refused with both numbers in the message, while one of exactly 2048 bits passes.
Result<std::string> ParsedDhParametersPem(std::string_view text, int minBits) {
  auto block = OneBlock(text);
  if (!block) return block.error();
  if (block->label != "DH PARAMETERS" && block->label != "X9.42 DH PARAMETERS") {
    return Error{"is a \"" + block->label + "\" PEM block, not DH parameters"};
  }
  Bio in = ReadingBio(block->text);
  Key params(PEM_read_bio_Parameters(in.get(), nullptr));
  if (!params) return Error{"cannot be read as DH parameters"};
  const int type = EVP_PKEY_get_base_id(params.get());
  // OpenSSL has two key types for DH, one for each of the labels accepted above; parameters of
  // another type are refused.
  if (type != EVP_PKEY_DH && type != EVP_PKEY_DHX) return Error{"cannot be read as DH parameters"};
  if (const int bits = EVP_PKEY_get_bits(params.get()); bits < minBits) {
    return Error{"holds a " + std::to_string(bits) + "-bit group, less than " + std::to_string(minBits) + " bits"};
  }
  Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_Parameters(out.get(), params.get()) != 1) return Error{"cannot be written as DH parameters"};
  return Written(out.get());
}

Result<std::string> ParsedCertificateRequestPem(std::string_view text) {
  auto block = OneBlock(text);
  if (!block) return block.error();
  if (block->label != "CERTIFICATE REQUEST") {
    return Error{"is a \"" + block->label + "\" PEM block, not a certificate request"};
  }
  Bio in = ReadingBio(block->text);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      PEM_read_bio_X509_REQ(in.get(), nullptr, NoPassphrase, nullptr), &X509_REQ_free);
  if (!request) return Error{"cannot be read as a certificate request"};
  Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) return Error{"cannot be written as a certificate request"};
  return Written(out.get());
}

// Checks the key line by line and writes it anew with lower-case digits, 32 to a line, under a
// fixed comment header. Two texts that differ only in letter case, line breaks or comments
// therefore give the same result.
Result<std::string> ParsedStaticKey(std::string_view text) {
  if (text.size() > kMaxPemText) return Error{"is too long"};
  const Error notKey{"is not an OpenVPN static key"};
  std::vector<std::string_view> lines;
  // The bound includes text.size(), so a text that ends in a line break yields a last empty line,
  // which the check after the key lets pass.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  size_t at = 0;
  while (at < lines.size() && (lines[at].empty() || lines[at].front() == '#')) ++at;
  // Only empty lines and "#" comments may come before the BEGIN line; trailing blanks and carriage
  // returns were cut when the lines were split.
  if (at == lines.size() || lines[at] != kStaticKeyBegin) return notKey;
  std::string hex;
  for (++at; at < lines.size() && lines[at] != kStaticKeyEnd; ++at) {
    // A line between the marks may have any length, but an empty one or one with a character other
    // than a hex digit spoils the key.
    if (lines[at].empty() || !std::all_of(lines[at].begin(), lines[at].end(), IsHexDigit)) return notKey;
    hex += lines[at];
  }
  // Reaching the end of the lines means that the END line is missing. The total is checked instead
  // of each line: 512 digits, no more and no fewer.
  if (at == lines.size() || hex.size() != 2 * kStaticKeyBytes) return notKey;
  for (++at; at < lines.size(); ++at) {
    if (!lines[at].empty()) return Error{"holds text after its key"};
  }
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string written = "#\n# 2048 bit OpenVPN static key\n#\n" + std::string(kStaticKeyBegin) + "\n";
  for (size_t line = 0; line < hex.size(); line += 32) written += hex.substr(line, 32) + "\n";
  return written + std::string(kStaticKeyEnd) + "\n";
}

Result<std::string> CertificateDerBase64(std::string_view certificatePem) {
  auto cert = CertificateOf(certificatePem);
  if (!cert) return cert.error();
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself; it is copied into a string
  // and then released with OPENSSL_free.
  const int size = i2d_X509(cert->get(), &der);
  if (size <= 0) return Error{"cannot be written as a certificate"};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return Base64Encode(bytes);
}

// The serial as upper-case hex without leading zeros, so that one number has one spelling.
Result<std::string> CertificateSerialHex(std::string_view certificatePem) {
  auto cert = CertificateOf(certificatePem);
  if (!cert) return cert.error();
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->get()), nullptr);
  char* hex = number != nullptr ? BN_bn2hex(number) : nullptr;
  // Freed before the check below, so the error return leaks nothing; BN_free accepts null.
  BN_free(number);
  if (hex == nullptr) return Error{"has no readable serial number"};
  std::string serial(hex);
  OPENSSL_free(hex);
  // BN_bn2hex writes whole bytes: serial 2623 comes out as "0A3F" and is returned as "A3F". A
  // serial of zero has no other digit and is returned as "0".
  const size_t digits = serial.find_first_not_of('0');
  return digits == std::string::npos ? std::string("0") : serial.substr(digits);
}

Result<void> CheckKeyOfCertificate(std::string_view certificatePem, std::string_view keyPem) {
  auto cert = CertificateOf(certificatePem);
  if (!cert) return cert.error();
  auto key = PrivateKeyOf(keyPem);
  if (!key) return key.error();
  // Compares the public half of the key with the one in the certificate; a different key type
  // fails as well.
  if (X509_check_private_key(cert->get(), key->key.get()) != 1) return Error{"is not the key of its certificate"};
  return Ok();
}

Result<void> CheckCertificateSignedBy(std::string_view certificatePem, std::string_view caPem) {
  auto cert = CertificateOf(certificatePem);
  if (!cert) return cert.error();
  auto ca = CertificateOf(caPem);
  if (!ca) return Error{"cannot be checked: the CA certificate " + ca.error().message};
  // Both must hold: the certificate names the CA's subject as its issuer, and its signature
  // verifies with the CA's public key. The name alone can be copied by anyone. X509_verify can
  // return a negative value on an error, hence the comparison with 1 instead of a test for zero.
  if (X509_NAME_cmp(X509_get_issuer_name(cert->get()), X509_get_subject_name(ca->get())) != 0 ||
      X509_verify(cert->get(), X509_get0_pubkey(ca->get())) != 1) {
    return Error{"is not signed by the CA"};
  }
  return Ok();
}

// Takes the list first and the CA second. A fault in the CA certificate gets a prefix of its own,
// so that it isn't read as a fault of the list.
Result<void> CheckCrlSignedBy(std::string_view crlPem, std::string_view caPem) {
  auto crl = CrlOf(crlPem);
  if (!crl) return crl.error();
  auto ca = CertificateOf(caPem);
  if (!ca) return Error{"cannot be checked: the CA certificate " + ca.error().message};
  // The same pair of conditions as for a certificate: a new CA with the old name but another key
  // fails on the signature.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl->get()), X509_get_subject_name(ca->get())) != 0 ||
      X509_CRL_verify(crl->get(), X509_get0_pubkey(ca->get())) != 1) {
    return Error{"is not signed by the CA"};
  }
  return Ok();
}

}  // namespace corvatel
