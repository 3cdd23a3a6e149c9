// Request body binding on any body: the input's first line is the request's
// Content-Type, the rest its body, bound as the handlers bind it.
//
// Properties:
//   - BindRequestBody binds all or nothing and agrees with
//     BindByContentType: on a refusal both leave the record as it was and
//     the refusal names a key of the record or none;
//   - a URL-encoded form and a multipart form read back the same when
//     written out again (every byte percent-escaped; the parts with their
//     names quoted and escaped), so decoding loses and invents nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "base/record_codec.h"
#include "fuzz_support.h"
#include "web/core/binding.h"

namespace {

using namespace corvatel;
using namespace corvatel::web;

struct Settings {
  std::string Name;
  int Port = 1194;
  int64_t Limit = 0;
  uint16_t Mtu = 1420;
  bool Enabled = true;
  double Ratio = 0.5;
  std::vector<std::string> Routes;
  std::vector<int> Ports;
  std::string Secret;

  static const RecordFields<Settings>& Fields() {
    static const RecordFields<Settings> fields = {
        Field("name", &Settings::Name),     Field("port", &Settings::Port),
        Field("limit", &Settings::Limit),   Field("mtu", &Settings::Mtu),
        Field("enabled", &Settings::Enabled), Field("ratio", &Settings::Ratio),
        Field("routes", &Settings::Routes), Field("ports", &Settings::Ports),
        Field("secret", &Settings::Secret),
    };
    return fields;
  }
  static std::span<const std::string_view> JsonOnlyKeys() {
    static constexpr std::string_view keys[] = {"secret"};
    return keys;
  }
};

std::string PercentEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void CheckUrlEncodedRoundTrip(std::string_view body) {
  Result<FormValues> form = ParseUrlEncodedForm(body);
  if (!form) return;
  std::string written;
  for (const auto& [key, values] : *form) {
    for (const auto& value : values) written += PercentEscaped(key) + "=" + PercentEscaped(value) + "&";
  }
  Result<FormValues> again = ParseUrlEncodedForm(written);
  FUZZ_CHECK(again && *again == *form);
}

// A part whose header texts hold a line break, or whose data holds the
// delimiter, cannot be written in this format at all.
bool Writable(const FormPart& part, std::string_view delimiter) {
  for (const std::string* text : {&part.name, &part.filename, &part.content_type}) {
    if (text->find_first_of("\r\n") != std::string::npos) return false;
  }
  return part.content_type == std::string(TrimSpace(part.content_type)) &&
         part.data.find(delimiter) == std::string::npos;
}

void CheckMultipartRoundTrip(std::string_view body, std::string_view boundary) {
  Result<std::vector<FormPart>> parts = ParseMultipart(body, boundary);
  if (!parts) return;
  const std::string delimiter = "--" + std::string(boundary);
  std::string written;
  for (const FormPart& part : *parts) {
    if (!Writable(part, "\r\n" + delimiter)) return;
    written += delimiter + "\r\nContent-Disposition: form-data; name=" + Quoted(part.name);
    if (!part.filename.empty()) written += "; filename=" + Quoted(part.filename);
    written += "\r\n";
    if (!part.content_type.empty()) written += "Content-Type: " + part.content_type + "\r\n";
    written += "\r\n" + part.data + "\r\n";
  }
  written += delimiter + "--\r\n";
  Result<std::vector<FormPart>> again = ParseMultipart(written, boundary);
  FUZZ_CHECK(again && again->size() == parts->size());
  for (size_t i = 0; i < parts->size(); ++i) {
    const FormPart& a = (*parts)[i];
    const FormPart& b = (*again)[i];
    FUZZ_CHECK(a.name == b.name && a.filename == b.filename && a.content_type == b.content_type &&
               a.data == b.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const size_t line_end = input.find('\n');
  Request request;
  request.method = "POST";
  if (line_end != std::string_view::npos) {
    request.headers.emplace("Content-Type", std::string(input.substr(0, line_end)));
    request.body = std::string(input.substr(line_end + 1));
  } else {
    request.body = std::string(input);
  }

  const Settings start{"wg0", 1194, 5, 1420, true, 0.5, {"10.0.0.0/8"}, {1}, "s"};
  const std::string start_text = EncodeRecord(start);

  Settings by_type = start;
  Result<void> bound = BindByContentType(request, by_type);
  Settings whole = start;
  const Outcome outcome = BindRequestBody(request, whole);
  // Whole or not at all, the two ways agree, and a refusal names a key of
  // the record or none.
  FUZZ_CHECK(outcome.IsDone() == bound.ok());
  if (outcome.IsDone()) {
    FUZZ_CHECK(EncodeRecord(whole) == EncodeRecord(by_type));
  } else {
    FUZZ_CHECK(EncodeRecord(whole) == start_text && EncodeRecord(by_type) == start_text);
    FUZZ_CHECK(outcome.field().empty() || FindField(Settings::Fields(), outcome.field()) != nullptr);
  }
  if (MediaType(request) != "application/json") FUZZ_CHECK(whole.Secret == "s");

  Settings json = start;
  (void)BindJSON(request, json);
  (void)RequestFile(request, "file");

  CheckUrlEncodedRoundTrip(request.body);
  if (line_end != std::string_view::npos) {
    // The boundary the request's own header names, or else the first
    // delimiter line of the body.
    std::string boundary;
    const std::string type = request.Header("Content-Type");
    if (size_t at = type.find("boundary="); at != std::string::npos) boundary = type.substr(at + 9);
    if (boundary.empty() && request.body.starts_with("--")) {
      boundary = request.body.substr(2, request.body.find("\r\n") - 2);
    }
    if (!boundary.empty()) CheckMultipartRoundTrip(request.body, boundary);
  }
  return 0;
}
