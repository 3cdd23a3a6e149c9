// The integrity endpoints: start an audit or a fix run, read the checker's
// status, page through the entries of the current (or last) run, and follow
// a run as a stream of server-sent events.
//
// Runs are one at a time inside the checker; a refused start is 409. The
// event stream holds its request's task for the whole run and reads the
// checker every 200 milliseconds; any number of streams may follow a run.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "corvatel/integrity/integrity.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

constexpr auto kStreamPoll = std::chrono::milliseconds(200);
// Steps without anything to send before the stream writes a comment line,
// which event sources ignore: a client that has gone away is noticed only
// by a write, and a stream opened before any run could wait for hours.
constexpr int kQuietStepsBeforeComment = 25;

void AnswerStart(Context& c, bool started) {
  if (!started) {
    RespondError(c, 409, "Integrity check already running");
    return;
  }
  RespondOK(c, "started");
}

void IntegrityAudit(Context& c) { AnswerStart(c, Integrity.RunAudit()); }

void IntegrityFix(Context& c) { AnswerStart(c, Integrity.RunFix()); }

void IntegrityStatus(Context& c) { RespondOK(c, Integrity.GetStatus()); }

// The envelope's shape without an error member, members in name order.
void IntegrityLog(Context& c) {
  int64_t from = 0;
  if (AnsweredUnlessDone(c, QueryWholeNumber(c.request(), "from", from))) return;
  EntriesSince since = Integrity.GetEntriesSince(from);
  Json data = Json::object();
  data["entries"] = JsonCodec<std::vector<CheckEntry>>::Encode(since.Entries);
  data["running"] = since.Running;
  data["total"] = since.Total;
  Json answer = Json::object();
  answer["data"] = std::move(data);
  answer["success"] = true;
  c.Data(200, "application/json; charset=utf-8", DumpJson(answer));
}

// One stream's place in the run: the index of the next entry to send.
struct StreamCursor {
  int64_t next = 0;
  bool first_step = true;
  int quiet_steps = 0;
};

void IntegrityLogStream(Context& c) {
  Response& response = c.response();
  response.status = 200;
  response.SetHeader("Content-Type", "text/event-stream");
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Connection", "keep-alive");
  response.SetHeader("X-Accel-Buffering", "no");
  auto cursor = std::make_shared<StreamCursor>();
  response.stream = [cursor](const std::function<bool(std::string_view)>& write) {
    // The wait comes first, so that what a step writes goes out at its end.
    if (!cursor->first_step) std::this_thread::sleep_for(kStreamPoll);
    cursor->first_step = false;
    EntriesSince since = Integrity.GetEntriesSince(cursor->next);
    std::string events;
    for (const CheckEntry& entry : since.Entries) {
      events += "data: " + DumpJson(JsonCodec<CheckEntry>::Encode(entry)) + "\n\n";
      ++cursor->next;
    }
    const bool more = since.Running || cursor->next < since.Total || since.Total == 0;
    if (!more) events += "event: done\ndata: " + DumpJson(Integrity.GetStatus()) + "\n\n";
    if (events.empty() && ++cursor->quiet_steps >= kQuietStepsBeforeComment) events = ":\n\n";
    if (!events.empty()) {
      cursor->quiet_steps = 0;
      if (!write(events)) return false;
    }
    return more;
  };
}

}  // namespace

std::vector<ApiRoute> IntegrityApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",  "/integrity/status",     "firewall:read",  IntegrityStatus,    "integrityStatus"),
      // An audit only compares and reports; readers of the firewall may run it.
      Guarded("POST", "/integrity/audit",      "firewall:read",  IntegrityAudit,     "integrityAudit"),
      Guarded("POST", "/integrity/fix",        "firewall:write", IntegrityFix,       "integrityFix"),
      Guarded("GET",  "/integrity/log",        "firewall:read",  IntegrityLog,       "integrityLog"),
      Guarded("GET",  "/integrity/log/stream", "firewall:read",  IntegrityLogStream, "integrityLogStream"),
  };
  // clang-format on
}

}  // namespace corvatel::web
