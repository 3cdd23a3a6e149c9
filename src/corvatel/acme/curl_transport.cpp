/*
 * Carries ACME requests over HTTPS with libcurl, using a fresh handle per request, so no
 * connection is shared between calls. Get and Post both end in Exchange, which sets the options
 * and blocks in curl_easy_perform. Meanwhile libcurl feeds OnHeader and OnBody, which fill the one
 * Transfer on Exchange's stack. The caller gets that answer by value, or an Error when the
 * transfer itself fails.
 */
#include <curl/curl.h>

#include <cctype>
#include <string_view>

#include "base/strings.h"
#include "corvatel/acme/acme_transport.h"

namespace corvatel::acme {

namespace {

constexpr long kTimeoutSeconds = 30;
// A directory, an order or a certificate chain is a few kilobytes; this
// bounds what a broken or hostile server can make us hold.
constexpr size_t kMaxBodyBytes = 1u << 20;

struct Transfer {
  AcmeAnswer answer;
  bool too_long = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Exactly 1 MiB still fits; with 1,040,000 bytes held, a chunk of 16,384 would make 1,056,384,
  // over the 1,048,576 allowed. Returning 0 for it makes libcurl abort the transfer, and too_long
  // tells Exchange why.
  if (transfer->answer.body.size() + bytes > kMaxBodyBytes) {
    transfer->too_long = true;
    return 0;
  }
  transfer->answer.body.append(data, bytes);
  return bytes;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 0x7F may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Splitting at the first colon keeps those inside a Location URL in the value. A line without
  // one, such as "HTTP/1.1 200 OK", is passed over; a repeated header overwrites the earlier
  // value.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string value(TrimSpace(line.substr(colon + 1)));
    if (SameName(name, "Location")) transfer->answer.location = value;
    if (SameName(name, "Replay-Nonce")) transfer->answer.replay_nonce = value;
  }
  return size * count;
}

class CurlTransport : public AcmeTransport {
 public:
  explicit CurlTransport(std::string ca_bundle) : ca_bundle_(std::move(ca_bundle)) {}

  Result<AcmeAnswer> Get(const std::string& url, bool head) override { return Exchange(url, head, nullptr); }
  Result<AcmeAnswer> Post(const std::string& url, const std::string& jws) override {
    return Exchange(url, false, &jws);
  }

 private:
  Result<AcmeAnswer> Exchange(const std::string& url, bool head, const std::string* body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error{"cannot start the HTTP client"};
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = "";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/jose+json");
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "CORVATEL");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    if (!ca_bundle_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle_.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    if (body != nullptr) {
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps this pointer without copying the text, so the body must stay unchanged until
      // curl_easy_perform returns.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    // Tested before the curl code, because the abort from OnBody also shows up there as a plain
    // write error.
    if (transfer.too_long) return Error{"the answer of " + url + " is too long"};
    if (code != CURLE_OK) {
      return Error{url + ": " + (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code))};
    }
    // An HTTP error such as 404 also gets here as a completed transfer, so callers must look at
    // the status.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
    return transfer.answer;
  }

  std::string ca_bundle_;
};

}  // namespace

std::unique_ptr<AcmeTransport> MakeCurlTransport(std::string ca_bundle) {
  return std::make_unique<CurlTransport>(std::move(ca_bundle));
}

}  // namespace corvatel::acme
