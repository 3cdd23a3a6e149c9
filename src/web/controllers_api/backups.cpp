// The backup endpoints: the schedule and FTP settings, the archive list,
// creation, restore, upload, download and deletion of an archive, and the
// FTP connection test. The download is the one answer that is not JSON.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/backups/backup_ftp.h"
#include "corvatel/backups/backup_settings.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Both config handlers answer through this, so the settings they send are masked ones.
Json MaskedSettings() { return JsonCodec<BackupConfig>::Encode(BConfig.Get().Masked()); }

// Answers `done` only when the outcome is done; otherwise AnsweredUnlessDone has already written
// the refusal, and a second answer must not follow it.
void AnswerOutcome(Context& c, const Outcome& outcome, const std::string& done) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, done);
}

void BackupsConfig(Context& c) {
  BConfig.Read();
  RespondOK(c, MaskedSettings());
}

void BackupsEdit(Context& c) {
  // Bound over what the caller sees: a request without `ftp_password` sends
  // the mask back, never the stored password itself.
  BackupConfig edited = BConfig.Get().Masked();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), edited))) return;
  // Reached only when the whole body bound. The answer below is read from BConfig again, not from
  // `edited`, so it shows what the store holds after the edit.
  if (AnsweredUnlessDone(c, edited.Edit())) return;
  RespondOK(c, MaskedSettings());
}

void BackupsList(Context& c) {
  Backups backups;
  backups.GetLocalList();
  RespondOK(c, JsonCodec<Backups>::Encode(backups));
}

// The body of a create request; statistics stay out of the archive unless the body asks for them.
struct CreateRequest {
  bool Statistics = false;
  static const RecordFields<CreateRequest>& Fields() {
    static const RecordFields<CreateRequest> fields = {Field("statistics", &CreateRequest::Statistics)};
    return fields;
  }
};

void BackupsCreate(Context& c) {
  CreateRequest request;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), request))) return;
  Backup backup;
  if (AnsweredUnlessDone(c, backup.Create(request.Statistics))) return;
  Backups backups;
  // The answer is the folder listing's entry for the new archive, matched by name, so that it
  // agrees with what the list route shows.
  backups.GetLocalList();
  for (const auto& listed : backups.List) {
    if (listed.BackupName == backup.BackupName) {
      RespondOK(c, JsonCodec<Backup>::Encode(listed));
      return;
    }
  }
  // Made, but gone from the folder (or the folder unreadable) by now: the
  // name is all there is to tell.
  RespondOK(c, JsonCodec<Backup>::Encode(backup));
}

void BackupsRestore(Context& c) {
  // The caller is needed beyond the route's guard, because Restore asks about further permissions
  // of this user.
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  Backup backup;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), backup))) return;
  // The name comes from the body, so it is checked before Restore gets to use it.
  if (!IsPlainArchiveName(backup.BackupName)) return RefuseField(c, "Invalid backup name", "backup_name");
  const User& user = caller->User;
  // Restore receives a question it can ask per permission instead of the user. The lambda borrows
  // `user` by reference, so it must not be kept past this request.
  AnswerOutcome(c, backup.Restore([&user](const std::string& permission) { return HasPermission(permission, user); }),
                "success");
}

void BackupsUpload(Context& c) {
  Result<FormPart> part = RequestFile(c.request(), "file");
  // A missing or unreadable part is passed on as an error instead of being answered here, so
  // Upload decides the refusal for both cases. The data is moved, since an archive can be large.
  Result<UploadedArchive> file = part ? Result<UploadedArchive>(UploadedArchive{part->filename, std::move(part->data)})
                                      : Result<UploadedArchive>(part.error());
  Backup backup;
  AnswerOutcome(c, backup.Upload(file), "uploaded");
}

void BackupsTestFtp(Context& c) { AnswerOutcome(c, TestFtpConnection(BConfig.Get()), "FTP connection successful"); }

// An HTTP date (IMF-fixdate).
std::string HttpDate(std::time_t seconds) {
  // The format writes GMT as plain text, so the time has to be broken down in UTC. The result is
  // 29 characters long and fits the buffer.
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Reads only the form HttpDate writes. An empty text, another date form or anything after GMT
// gives nullopt, which the download treats as no condition. timegm takes the fields as UTC, where
// mktime would apply the local zone.
std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm utc{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&utc);
}

// The one byte range of "bytes=first-last", "bytes=first-" or "bytes=-tail"
// within `size`; nullopt when the header asks for none that fits.
std::optional<std::pair<size_t, size_t>> ByteRange(const std::string& header, size_t size) {
  // An empty file has no last byte, and size - 1 would wrap around. A comma means several ranges,
  // which are not served.
  if (!header.starts_with("bytes=") || header.find(',') != std::string::npos || size == 0) return std::nullopt;
  const std::string spec = header.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string first = spec.substr(0, dash);
  const std::string last = spec.substr(dash + 1);
  auto number = [](const std::string& text) -> std::optional<size_t> {
    // At most 18 digits always fit 64 bits, so stoull cannot throw. The digit check also stops
    // signs and spaces, which stoull would accept.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return static_cast<size_t>(std::stoull(text));
  };
  if (first.empty()) {
    auto tail = number(last);
    if (!tail || *tail == 0) return std::nullopt;
    // With size 1000, "bytes=-200" gives 800 to 999; a tail of 5000 is cut to 1000 and gives 0 to
    // 999.
    return std::pair{size - std::min(*tail, size), size - 1};
  }
  auto from = number(first);
  if (!from || *from >= size) return std::nullopt;
  if (last.empty()) return std::pair{*from, size - 1};
  auto to = number(last);
  if (!to || *to < *from) return std::nullopt;
  // An end past the file is cut to its last byte: with size 1000, "bytes=900-5000" gives 900 to
  // 999. A start past the end was refused above.
  return std::pair{*from, std::min(*to, size - 1)};
}

void BackupsDownload(Context& c) {
  const std::string name = c.Param("filename");
  // Must come before the name is joined to the directory and put into a header.
  if (!IsPlainArchiveName(name)) return RespondError(c, 400, "Invalid filename");
  if (!name.ends_with(".zip")) return RespondError(c, 400, "Invalid file format");
  const std::string path = BackupsDirectory() + name;
  std::error_code error;
  auto modified = std::filesystem::last_write_time(path, error);
  // A failed time lookup skips the read, and either failure ends in the same 404.
  Result<std::string> bytes = error ? Result<std::string>(Error{error.message()}) : ReadWholeFile(path);
  if (!bytes) return RespondError(c, 404, "Backup file not found");
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(modified));
  Response& answer = c.response();
  answer.SetHeader("Content-Description", "File Transfer");
  answer.SetHeader("Content-Transfer-Encoding", "binary");
  answer.SetHeader("Content-Disposition", "attachment; filename=" + name);
  answer.SetHeader("Last-Modified", HttpDate(seconds));
  answer.SetHeader("Accept-Ranges", "bytes");
  // Both sides are whole seconds, so a client that sends back the Last-Modified it was given gets
  // 304. This is decided before Range is looked at.
  if (auto since = ParseHttpDate(c.request().Header("If-Modified-Since")); since && seconds <= *since) {
    c.Status(304);
    return;
  }
  const std::string range = c.request().Header("Range");
  if (range.empty()) return c.Data(200, "application/octet-stream", std::move(*bytes));
  auto span = ByteRange(range, bytes->size());
  if (!span) {
    // With no range to name, the header tells the client the full size instead.
    answer.SetHeader("Content-Range", "bytes */" + std::to_string(bytes->size()));
    return c.Data(416, "application/octet-stream", "");
  }
  answer.SetHeader("Content-Range", "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) +
                                        "/" + std::to_string(bytes->size()));
  // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
  c.Data(206, "application/octet-stream", bytes->substr(span->first, span->second - span->first + 1));
}

void BackupsDelete(Context& c) {
  std::string name = c.Param("filename");
  // Keeps what follows the last slash. Without one, rfind returns npos, and npos + 1 wraps to 0,
  // which keeps the whole name.
  name = name.substr(name.rfind('/') + 1);
  if (!name.ends_with(".zip")) return RespondError(c, 400, "Invalid file format");
  Backup backup;
  backup.BackupName = name;
  AnswerOutcome(c, backup.Delete(), "deleted");
}

}  // namespace

// The handlers above are private to this file and reachable only through these rows. The upload
// row alone takes the long body limit, and deletion has a permission apart from writing.
std::vector<ApiRoute> BackupApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/backups/config",    "backups:read",   BackupsConfig,   "backupsConfig"),
      Guarded("PUT",    "/backups/config",    "backups:write",  BackupsEdit,     "backupsConfigEdit"),
      Guarded("GET",    "/backups",           "backups:read",   BackupsList,     "backupsList"),
      Guarded("POST",   "/backups",           "backups:write",  BackupsCreate,   "backupsCreate"),
      Guarded("PUT",    "/backups/restore",   "backups:write",  BackupsRestore,  "backupsRestore"),
      Upload("POST",   "/backups/upload",    "backups:write",  BackupsUpload,   "backupsUpload"),
      Guarded("POST",   "/backups/test_ftp",  "backups:write",  BackupsTestFtp,  "backupsTestFtp"),
      Guarded("GET",    "/backups/:filename", "backups:read",   BackupsDownload, "backupsDownload"),
      Guarded("DELETE", "/backups/:filename", "backups:delete", BackupsDelete,   "backupsDelete"),
  };
  // clang-format on
}

}  // namespace corvatel::web
