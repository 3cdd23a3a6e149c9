/*
 * Turns a request's body and query texts into the values that the binding templates work on. The
 * media type picks the parser: RequestForm hands the body to ParseUrlEncodedForm or
 * ParseMultipart, RequestFile to ParseMultipart alone, with the boundary taken from
 * HeaderParameter. FormValueCandidates then lists the JSON readings of one key's texts;
 * BindFormOver keeps the first that its field decodes, so the order of that list decides the
 * result.
 */
#include "web/core/binding.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/strings.h"

namespace corvatel::web {

namespace {

// The value of parameter `name` in a header value such as
// `form-data; name="a"; filename="b.zip"` or `multipart/form-data;
// boundary=xyz`; parameter names ignore case, quoted values lose their
// quotes and backslash escapes.
std::optional<std::string> HeaderParameter(std::string_view header, std::string_view name) {
  auto skip_blanks = [&header](size_t i) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    return i;
  };
  // The text before the first semicolon is the header's main value, not a parameter. In the loop,
  // i starts at the semicolon that opens the next parameter; npos ends the search.
  size_t i = header.find(';');
  while (i != std::string_view::npos) {
    i = skip_blanks(i + 1);
    size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimSpace(header.substr(i, eq - i));
    i = skip_blanks(eq + 1);
    std::string value;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        // Steps over the backslash and takes the next character as it is, so an escaped quote does
        // not end the value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      if (i >= header.size()) return std::nullopt;  // unterminated quote
      // Searching only behind the closing quote keeps a semicolon inside the quotes, as in
      // name="a;b", from starting a parameter.
      i = header.find(';', i + 1);
    } else {
      size_t end = header.find(';', i);
      value = std::string(TrimSpace(header.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    if (EqualFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

// Reads one part's header block ("Name: value" lines).
Result<FormPart> ReadPartHeaders(std::string_view block) {
  FormPart part;
  for (const std::string& line : SplitString(block, '\n')) {
    std::string_view text = TrimSpace(line);
    if (text.empty()) continue;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Error{"multipart: malformed part header"};
    std::string_view header = TrimSpace(text.substr(0, colon));
    std::string_view value = TrimSpace(text.substr(colon + 1));
    if (EqualFoldAscii(header, "Content-Disposition")) {
      part.name = HeaderParameter(value, "name").value_or("");
      part.filename = HeaderParameter(value, "filename").value_or("");
    } else if (EqualFoldAscii(header, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  return part;
}

// Takes the text only when all of it is one number in range: "12x" stops early and gives nothing,
// as does "". from_chars accepts no plus sign, hence the one dropped first.
std::optional<int64_t> ReadSigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Beyond the signed range: a large unsigned field still gets its value.
std::optional<uint64_t> ReadUnsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Json> AsInteger(std::string_view text) {
  // The unsigned reading is tried only when the signed one fails: 18446744073709551615 overflows
  // int64_t but fits uint64_t.
  if (auto value = ReadSigned(text)) return Json(*value);
  if (auto value = ReadUnsigned(text)) return Json(*value);
  return std::nullopt;
}

// The spellings a boolean form value is commonly sent in.
std::optional<Json> AsBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return Json(true);
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return Json(false);
  }
  return std::nullopt;
}

std::optional<Json> AsNumber(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which JSON cannot write as numbers.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return Json(value);
}

// Adds the scalar reading of the first value and, when every value reads
// that way, the list of them.
template <class Reader>
void AddReadings(const std::vector<std::string>& values, Reader read, std::vector<Json>& out) {
  // Needs at least one value. Read as integers, "1" and "x" add the scalar 1 and no list; "1" and
  // "2" add 1 and then [1,2].
  if (auto first = read(values.front())) out.push_back(*first);
  Json list = Json::array();
  for (const std::string& value : values) {
    auto reading = read(value);
    if (!reading) return;
    list.push_back(*reading);
  }
  out.push_back(std::move(list));
}

}  // namespace

Result<FormValues> ParseUrlEncodedForm(std::string_view body) {
  FormValues form;
  // Splitting comes before decoding, so an escaped separator stays in its value: "a=1%262&b" gives
  // a the value "1&2" and b an empty one.
  for (const std::string& pair : SplitString(body, '&')) {
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives a the value "b=c".
    size_t eq = pair.find('=');
    auto key = PercentDecode(std::string_view(pair).substr(0, eq), true);
    auto value = PercentDecode(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1), true);
    if (!key || !value) return Error{"form: malformed escape"};
    form[*key].push_back(std::move(*value));
  }
  return form;
}

Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  // A header can say boundary= with nothing after it; the delimiter would then be two bare dashes,
  // which ordinary data may contain.
  if (boundary.empty()) return Error{"multipart: no boundary"};
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next_delimiter = "\r\n" + delimiter;

  // Anything before the first delimiter is a preamble and is skipped.
  size_t pos = body.starts_with(delimiter) ? 0 : body.find(next_delimiter);
  if (pos == std::string_view::npos) return Error{"multipart: no delimiter"};
  if (pos != 0) pos += 2;

  std::vector<FormPart> parts;
  // Each pass expects pos at the first dash of a delimiter. Two more dashes behind it close the
  // body, and whatever follows them is ignored; a line break opens a part.
  while (true) {
    size_t after = pos + delimiter.size();
    if (body.substr(after, 2) == "--") return parts;
    if (body.substr(after, 2) != "\r\n") return Error{"multipart: malformed delimiter line"};
    size_t head_start = after + 2;
    // A part without headers has its blank line right behind the delimiter line, where a search
    // for two line breaks in a row would miss it. Its data then starts 2 bytes after head_end,
    // otherwise 4.
    size_t head_end = body.substr(head_start, 2) == "\r\n" ? head_start : body.find("\r\n\r\n", head_start);
    if (head_end == std::string_view::npos) return Error{"multipart: part without header end"};
    Result<FormPart> part = ReadPartHeaders(body.substr(head_start, head_end - head_start));
    if (!part) return part.error();
    size_t data_start = head_end + (head_end == head_start ? 2 : 4);
    // The line break before a delimiter belongs to the delimiter, so it is left out of the part's
    // data.
    size_t data_end = body.find(next_delimiter, data_start);
    if (data_end == std::string_view::npos) return Error{"multipart: unterminated part"};
    part->data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(*part));
    pos = data_end + 2;
  }
}

std::string MediaType(const Request& request) {
  const std::string header = request.Header("Content-Type");
  return AsciiLower(TrimSpace(std::string_view(header).substr(0, header.find(';'))));
}

Result<FormValues> RequestForm(const Request& request) {
  const std::string type = MediaType(request);
  if (type.empty() || type == "application/x-www-form-urlencoded") {
    return ParseUrlEncodedForm(request.body);
  }
  if (type != "multipart/form-data") return Error{"form: unsupported content type " + type};
  // Read from the header itself because MediaType drops the parameters and lowers the case, while
  // the boundary must match the body letter for letter.
  std::optional<std::string> boundary = HeaderParameter(request.Header("Content-Type"), "boundary");
  if (!boundary) return Error{"multipart: no boundary"};
  Result<std::vector<FormPart>> parts = ParseMultipart(request.body, *boundary);
  if (!parts) return parts.error();
  FormValues form;
  for (FormPart& part : *parts) {
    if (part.name.empty() || !part.filename.empty()) continue;
    form[part.name].push_back(std::move(part.data));
  }
  return form;
}

Result<FormPart> RequestFile(const Request& request, std::string_view field) {
  if (MediaType(request) != "multipart/form-data") return Error{"request Content-Type isn't multipart/form-data"};
  std::optional<std::string> boundary = HeaderParameter(request.Header("Content-Type"), "boundary");
  if (!boundary) return Error{"multipart: no boundary"};
  Result<std::vector<FormPart>> parts = ParseMultipart(request.body, *boundary);
  if (!parts) return parts.error();
  for (FormPart& part : *parts) {
    if (part.name == field && !part.filename.empty()) return std::move(part);
  }
  return Error{"http: no such file"};
}

std::vector<Json> FormValueCandidates(const std::vector<std::string>& values) {
  std::vector<Json> candidates;
  if (values.empty()) return candidates;
  // Every text reads as text, so this adds the first value and the list of all. For the single
  // value "1" the whole result is "1", ["1"], 1, [1], true, [true], 1.0, [1.0].
  AddReadings(values, [](std::string_view text) { return std::optional<Json>(Json(std::string(text))); },
              candidates);
  // None of the readers below accepts "", so its 0 and false are added here, behind the text that
  // a text field must be offered first.
  if (values.front().empty()) {
    candidates.push_back(Json(0));
    candidates.push_back(Json(false));
  }
  AddReadings(values, AsInteger, candidates);
  AddReadings(values, AsBoolean, candidates);
  AddReadings(values, AsNumber, candidates);
  return candidates;
}

namespace binding_detail {

// A refusal about the body as a whole: there is no field to point at.
Outcome UnreadableBody() { return Outcome::Refused(kInvalidRequestBody); }

Result<Json> JsonObjectBody(const Request& request) {
  Result<Json> parsed = ParseJson(request.body);
  if (!parsed) return parsed.error();
  // An array or a bare number parses too, but BindJsonObjectOver needs keys to look up.
  if (!parsed->is_object()) return Error{"json: the body is not an object"};
  return parsed;
}

}  // namespace binding_detail

Outcome QueryWholeNumber(const Request& request, std::string_view name, int64_t& value) {
  const std::string text = request.QueryValue(name);
  if (text.empty()) return Outcome::Done();
  // A number beyond int64_t, such as 9223372036854775808, is refused just like "abc"; value is
  // written only after a successful read.
  std::optional<int64_t> read = ReadSigned(text);
  if (!read) return Outcome::Refused(kInvalidQueryParameter, std::string(name), "Must be a whole number");
  value = *read;
  return Outcome::Done();
}

}  // namespace corvatel::web
