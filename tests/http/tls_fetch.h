// An HTTPS client for the certificate-mode tests, on libcurl: the panel's
// host names are sent to 127.0.0.1, the only authority trusted is the one
// given, and the HTTP version is chosen (HTTP/1.1, or h2 offered by ALPN).
// Bodies come back as sent (no decoding of gzip).
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvatel::testing {

inline constexpr const char* kDomain = "panel.corvatel.test";

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  std::string body;
  std::string headers;  // the header lines as received
  std::string leaf;     // the server's certificate (PEM)

  // The value of the first header `name` (any case), or "".
  std::string Header(std::string_view name) const {
    size_t start = 0;
    while (start < headers.size()) {
      size_t end = headers.find("\r\n", start);
      if (end == std::string::npos) end = headers.size();
      std::string_view line(headers.data() + start, end - start);
      const size_t colon = line.find(':');
      if (colon == name.size() && curl_strnequal(line.data(), name.data(), name.size())) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      start = end + 2;
    }
    return "";
  }
};

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string trusted_pem;           // the only authority trusted
  std::string trusted_file;          // or this file
  bool offer_h2 = false;
  bool alpn = true;
  // Ends the transfer once the body holds this text (for endless streams).
  std::string until;
};

namespace tls_fetch_detail {

struct Sink {
  std::string* body;
  const std::string* until;
};

inline size_t AppendBody(char* data, size_t size, size_t count, void* sink) {
  auto& into = *static_cast<Sink*>(sink);
  into.body->append(data, size * count);
  if (!into.until->empty() && into.body->find(*into.until) != std::string::npos) return 0;
  return size * count;
}

inline size_t AppendText(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

}  // namespace tls_fetch_detail

// `url` names kDomain (or another name), which is sent to 127.0.0.1.
inline Fetched CurlFetch(const std::string& url, const FetchOptions& options = {}) {
  Fetched fetched;
  CURL* curl = curl_easy_init();
  curl_slist* resolve = nullptr;
  for (const char* name : {kDomain, "other.corvatel.test"}) {
    for (int port : {80, 443}) {
      resolve = curl_slist_append(resolve, (std::string(name) + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    }
  }
  curl_slist* headers = nullptr;
  for (const auto& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  tls_fetch_detail::Sink sink{&fetched.body, &options.until};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, tls_fetch_detail::AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, tls_fetch_detail::AppendText);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched.headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, options.offer_h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, options.alpn ? 1L : 0L);
  curl_blob blob{const_cast<char*>(options.trusted_pem.data()), options.trusted_pem.size(), CURL_BLOB_COPY};
  if (!options.trusted_pem.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  if (!options.trusted_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.trusted_file.c_str());
  if (options.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (!options.body.empty() || options.method == "POST" || options.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  }
  fetched.code = curl_easy_perform(curl);
  if (fetched.code == CURLE_WRITE_ERROR && !options.until.empty()) fetched.code = CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &fetched.http_version);
  curl_certinfo* certificates = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &certificates) == CURLE_OK && certificates != nullptr &&
      certificates->num_of_certs > 0) {
    for (curl_slist* field = certificates->certinfo[0]; field != nullptr; field = field->next) {
      std::string_view text = field->data;
      if (text.starts_with("Cert:")) fetched.leaf = text.substr(5);
    }
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return fetched;
}

}  // namespace corvatel::testing
