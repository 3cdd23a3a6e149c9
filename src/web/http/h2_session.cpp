#include "web/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace corvatel::web {

namespace {

using namespace std::chrono_literals;

// The connection preface, and each stream's header block, must be complete
// within this long; a pending request body must keep arriving at this pace.
constexpr auto kHeaderTimeout = 3s;
constexpr auto kBodyPieceTimeout = 3s;
// A connection without open streams is closed after this long.
constexpr auto kIdleTimeout = 10s;
// An answer that the peer lets nothing of through for this long ends the
// connection (a flow-control window held at zero).
constexpr auto kStalledWriteTimeout = 30s;
// An answer nothing of which was taken for this long counts as held for a
// peer that does not take it.
constexpr auto kTakenLately = 1s;
constexpr size_t kMaxHeaderFields = 100;
// A header block may carry this much, inflated, before the connection is
// taken for a CONTINUATION flood and ended.
constexpr size_t kMaxHeaderBlockBytes = 4 * kMaxHeaderListBytes;
// A request body still coming once its answer is complete (the route did
// not want it, or refused it) is read and dropped up to this much, so that
// the client, which may wait to have sent it before it reads the answer,
// gets the answer; past it the stream is reset.
constexpr size_t kDrainMaxBytes = 1u << 20;
// A stream's request body stays with the peer (its window is 0) until its
// route asks for it; then it may send this much ahead of what is read.
constexpr int32_t kBodyWindow = 256 << 10;
// What a connection holds of bodies sent ahead of a route's asking (by a
// peer that did so before it learned of the closed windows), and of the
// headers of its open requests (a browser's hundred at a time with their
// cookies fit); a stream past either is refused (REFUSED_STREAM: the peer
// may send it again).
constexpr size_t kUnclaimedBodyBytes = 256u << 10;
constexpr size_t kHeldHeaderBytes = 256u << 10;
// A streamed answer waits for the peer once this much is buffered.
constexpr size_t kStreamBufferBytes = 256u << 10;
// Control frames allowed: kControlBurst at once, refilled at kControlRate
// per second.
constexpr double kControlBurst = 1000;
constexpr double kControlRate = 100;

bool IsConnectionHeader(std::string_view name) {
  for (std::string_view own :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"}) {
    if (!HeaderNameLess()(name, own) && !HeaderNameLess()(own, name)) return true;
  }
  return false;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<size_t> DeclaredLength(const Request& request) {
  if (!request.HasHeader("content-length")) return std::nullopt;
  size_t length = 0;
  for (char c : request.Header("content-length")) {
    if (c < '0' || c > '9' || length > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  return length;
}

struct Stream {
  explicit Stream(int32_t stream_id, BodyBudget& budget) : id(stream_id), hold(budget) {}

  int32_t id;
  // Filled by the connection thread until the headers are complete, then
  // the handler's own.
  Request request;
  std::string cookies;
  size_t header_bytes = 0;
  size_t header_fields = 0;
  Http2Session::Clock::time_point opened;
  bool headers_done = false;
  bool refused = false;  // past the connection's room for headers
  // What the stream adds to the connection's held headers and unclaimed
  // body bytes (see Impl::Recount).
  size_t counted_headers = 0;
  size_t counted_body = 0;

  // The rest is guarded by the session's lock.
  std::string body;          // received, not yet handed to the handler
  bool body_ended = false;   // END_STREAM seen
  bool body_wanted = false;  // the route asked for the body
  size_t body_limit = 0;
  std::optional<BodyRead> body_failure;
  BodyHold hold;
  size_t unconsumed = 0;  // received bytes whose window is still closed
  bool window_open = false;  // the body may come
  bool draining = false;  // the answer is complete: the rest is dropped
  size_t drained = 0;
  Http2Session::Clock::time_point last_body;

  bool answered = false;   // the handler's answer waits in `response`
  bool submitted = false;  // its headers are with nghttp2
  bool head = false;
  Response response;
  std::string out;  // body bytes not yet taken by nghttp2
  std::string_view lasting;  // or a lasting body (Response::lasting_body), taken from where it lies
  // When nghttp2 last took bytes of `out`; none yet, so that an answer
  // counts as held until it is seen to move.
  Http2Session::Clock::time_point last_taken{};
  size_t out_offset = 0;  // into `lasting` when set, else into `out`
  bool out_ended = false;
  bool deferred = false;  // nghttp2 waits for more of `out`
  bool broken = false;    // the streamed answer failed midway
  bool streamed = false;  // the answer is a stream
  bool eof_sent = false;
  bool closed = false;  // nghttp2 is done with the stream
  bool started = false;
  bool worker_done = false;
  // The handler's place among the listener's, kept with the answer until
  // the peer has taken it.
  StreamHandlers::Place place;

  // The answer's body bytes not yet taken by nghttp2. Guarded by the
  // session's lock.
  std::string_view Unsent() const { return (lasting.empty() ? std::string_view(out) : lasting).substr(out_offset); }
};

}  // namespace

// Shared with the handler tasks on the listener's workers: a task that
// runs once the connection has ended finds it ended and does nothing.
struct Http2Session::Impl : std::enable_shared_from_this<Impl> {
  Impl(Http2Service service_in, ConnectionEnds ends_in, std::function<void()> wake_in, bool threaded_in)
      : service(std::move(service_in)),
        ends(std::move(ends_in)),
        wake(std::move(wake_in)),
        threaded(threaded_in),
        started_at(Clock::now()),
        last_activity(started_at),
        last_progress(started_at) {}

  Http2Service service;
  ConnectionEnds ends;
  std::function<void()> wake;
  bool threaded;
  nghttp2_session* session = nullptr;

  std::mutex mu;
  std::condition_variable changed;
  using StreamMap = std::map<int32_t, std::shared_ptr<Stream>>;
  StreamMap streams;
  std::deque<int32_t> waiting;  // complete requests not yet started
  size_t running = 0;    // handlers handed to the workers and not yet done
  size_t executing = 0;  // of them, those on a worker now
  bool ended = false;
  // The decoded headers of the open requests whose headers are complete,
  // and the body bytes received for streams whose route has not asked yet:
  // the sums of the streams' counted_headers and counted_body.
  size_t held_header_bytes = 0;
  size_t unclaimed_body_bytes = 0;

  Clock::time_point started_at;
  Clock::time_point last_activity;
  Clock::time_point last_progress;
  bool preface_seen = false;
  double control_tokens = kControlBurst;
  Clock::time_point control_refilled = Clock::now();
  bool flooded = false;

  static Impl& Of(void* user_data) { return *static_cast<Impl*>(user_data); }

  Stream* Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Brings the connection's sums up to date with what `stream` holds now;
  // called wherever that may have changed. mu held.
  void Recount(Stream& stream) {
    const size_t headers = stream.headers_done && !stream.closed && !stream.refused ? stream.header_bytes : 0;
    const size_t body = stream.body_wanted ? 0 : stream.body.size();
    held_header_bytes = held_header_bytes - stream.counted_headers + headers;
    unclaimed_body_bytes = unclaimed_body_bytes - stream.counted_body + body;
    stream.counted_headers = headers;
    stream.counted_body = body;
  }

  // Forgets a stream, and what it added to the sums. mu held.
  StreamMap::iterator Erase(StreamMap::iterator it) {
    held_header_bytes -= it->second->counted_headers;
    unclaimed_body_bytes -= it->second->counted_body;
    return streams.erase(it);
  }

  // One more control frame; false once the peer sends them faster than
  // the allowance.
  bool CountControlFrame() {
    const auto now = Clock::now();
    control_tokens = std::min(
        kControlBurst, control_tokens + std::chrono::duration<double>(now - control_refilled).count() * kControlRate);
    control_refilled = now;
    if (--control_tokens >= 0) return true;
    flooded = true;
    return false;
  }

  // --- nghttp2 callbacks, on the connection thread --------------------

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = Of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::lock_guard lock(self.mu);
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, *self.service.budget);
    stream->opened = Clock::now();
    stream->request.peer_address = self.ends.peer_address;
    stream->request.peer_port = self.ends.peer_port;
    stream->request.local_address = self.ends.local_address;
    self.streams[stream->id] = stream;
    self.last_activity = stream->opened;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data, size_t name_length,
                      const uint8_t* value_data, size_t value_length, uint8_t, void* user_data) {
    Impl& self = Of(user_data);
    std::lock_guard lock(self.mu);
    Stream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > kMaxHeaderBlockBytes) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (stream->refused) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Trailers carry nothing a route reads, and the request is the
      // handler's by now: they are counted, within the list's bounds.
      self.Recount(*stream);
      const bool fits = stream->header_bytes <= kMaxHeaderListBytes && ++stream->header_fields <= kMaxHeaderFields;
      return fits ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // Refused as soon as it does not fit: nothing more of it is kept.
    if (self.held_header_bytes + stream->header_bytes > kHeldHeaderBytes) {
      stream->refused = true;
      stream->request = Request{};
      std::string().swap(stream->cookies);
      nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    if (stream->header_bytes > kMaxHeaderListBytes || ++stream->header_fields > kMaxHeaderFields) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
    std::string value(reinterpret_cast<const char*>(value_data), value_length);
    Request& request = stream->request;
    if (name == ":method") {
      request.method = std::move(value);
    } else if (name == ":path") {
      const size_t query = value.find('?');
      request.path = value.substr(0, query);
      if (query != std::string::npos) request.query = value.substr(query + 1);
    } else if (name == ":authority") {
      if (!request.HasHeader("host")) request.headers.emplace("host", std::move(value));
    } else if (name == "cookie") {
      // A client may split the cookie header into one field per cookie.
      stream->cookies += (stream->cookies.empty() ? "" : "; ") + value;
    } else if (name == "host") {
      request.headers.erase("host");
      request.headers.emplace("host", std::move(value));
    } else if (!name.starts_with(":")) {
      request.headers.emplace(std::string(name), std::move(value));
    }
    return 0;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = Of(user_data);
    std::unique_lock lock(self.mu);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
          self.preface_seen = true;
          if (!self.CountControlFrame()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
      case NGHTTP2_PING:
      case NGHTTP2_PRIORITY:
      case NGHTTP2_RST_STREAM:
        return self.CountControlFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
      case NGHTTP2_DATA:
        if (frame->hd.length == 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 && !self.CountControlFrame()) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        break;
      case NGHTTP2_HEADERS:
        break;
      default:
        return 0;
    }
    Stream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->body_ended = true;
      self.changed.notify_all();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->headers_done = true;
      self.Recount(*stream);
      if (stream->refused) return 0;
      if (!stream->cookies.empty()) stream->request.headers.emplace("cookie", std::move(stream->cookies));
      self.waiting.push_back(stream->id);
      if (!self.threaded) {
        lock.unlock();
        self.StartWaiting();
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data) {
    Impl& self = Of(user_data);
    // The connection's window reopens at once: what a stream may hold
    // unread is bounded by its own window and by the body budget.
    nghttp2_session_consume_connection(session, length);
    std::lock_guard lock(self.mu);
    Stream* stream = self.Find(stream_id);
    if (stream == nullptr) return 0;
    if (stream->draining) {
      stream->drained += length;
      if (stream->drained > kDrainMaxBytes) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      } else {
        nghttp2_session_consume_stream(session, stream_id, length);
      }
      return 0;
    }
    if (stream->body_failure) return 0;
    if (!stream->body_wanted && self.unclaimed_body_bytes + length > kUnclaimedBodyBytes) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    stream->last_body = Clock::now();
    if (stream->body_wanted && stream->body.size() + length > stream->body_limit) {
      stream->body_failure = BodyRead::kTooLarge;
    } else if (!stream->hold.Grow(length)) {
      stream->body_failure = BodyRead::kBusy;
    } else {
      stream->body.append(reinterpret_cast<const char*>(data), length);
      if (stream->body_wanted) {
        nghttp2_session_consume_stream(session, stream_id, length);
      } else {
        stream->unconsumed += length;
      }
    }
    if (stream->body_failure) std::string().swap(stream->body);
    self.Recount(*stream);
    self.changed.notify_all();
    return 0;
  }

  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Impl& self = Of(user_data);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::lock_guard lock(self.mu);
    Stream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->eof_sent = true;
    // The answer is out whole: its place goes to another handler, whatever
    // the peer does with its half of the stream (a body it goes on
    // sending, or never ends).
    stream->place.reset();
    if (!stream->body_ended && !stream->draining) {
      stream->draining = true;
      // The rest of the body may come, to be dropped.
      if (!stream->window_open) {
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, stream->id, kBodyWindow);
        stream->window_open = true;
      }
      std::string().swap(stream->body);
      self.Recount(*stream);
      nghttp2_session_consume_stream(session, stream->id, stream->unconsumed);
      stream->drained = stream->unconsumed;
      stream->unconsumed = 0;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    Impl& self = Of(user_data);
    std::function<void(bool)> on_sent;
    bool whole = false;
    {
      std::lock_guard lock(self.mu);
      auto it = self.streams.find(stream_id);
      if (it == self.streams.end()) return 0;
      Stream& stream = *it->second;
      stream.closed = true;
      stream.place.reset();
      self.Recount(stream);
      self.last_activity = Clock::now();
      std::erase(self.waiting, stream_id);
      if (stream.submitted) {
        on_sent = std::move(stream.response.on_sent);
        whole = stream.eof_sent && error_code == NGHTTP2_NO_ERROR && !stream.head;
      }
      if (!stream.started || stream.worker_done) self.Erase(it);
      self.changed.notify_all();
    }
    if (on_sent) on_sent(whole);
    return 0;
  }

  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user_data) {
    Impl& self = Of(user_data);
    std::lock_guard lock(self.mu);
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::string_view unsent = stream.Unsent();
    const size_t left = unsent.size();
    if (left == 0 && !stream.out_ended) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t taken = std::min(left, length);
    std::memcpy(buffer, unsent.data(), taken);
    stream.out_offset += taken;
    if (taken > 0) stream.last_taken = Clock::now();
    if (taken == left) {
      stream.out.clear();
      stream.lasting = {};
      stream.out_offset = 0;
      if (stream.out_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // Taken whole: another handler of the address may make its answer.
        stream.place.reset();
      }
    } else if (stream.lasting.empty() && stream.out_offset >= kStreamBufferBytes) {
      stream.out.erase(0, stream.out_offset);
      stream.out_offset = 0;
    }
    self.last_progress = Clock::now();
    self.changed.notify_all();
    return static_cast<ssize_t>(taken);
  }

  // --- handler threads ----------------------------------------------------

  BodyRead WaitBody(Stream& stream, size_t limit) {
    std::unique_lock lock(mu);
    const std::optional<size_t> declared = DeclaredLength(stream.request);
    if (declared && *declared > limit) return BodyRead::kTooLarge;
    if (stream.body.size() > limit) stream.body_failure = BodyRead::kTooLarge;
    stream.body_wanted = true;
    Recount(stream);
    stream.body_limit = limit;
    const auto began = Clock::now();
    stream.last_body = began;
    const auto deadline = began + service.pace.BodyAllowance(declared.value_or(limit));
    lock.unlock();
    wake();
    lock.lock();
    while (!stream.body_ended && !stream.body_failure && !stream.closed && !ended) {
      const auto next_byte = began + service.pace.NextByteWithin(stream.body.size(), service.pace.rate_grace);
      const auto due = std::min({deadline, next_byte, stream.last_body + kBodyPieceTimeout});
      if (Clock::now() >= due) {
        stream.body_failure = BodyRead::kTooSlow;
      } else {
        changed.wait_until(lock, due);
      }
    }
    if (stream.body_failure) return *stream.body_failure;
    if (!stream.body_ended) return BodyRead::kBroken;
    stream.request.body = std::move(stream.body);
    return BodyRead::kRead;
  }

  bool Push(Stream& stream, std::string_view data) {
    std::unique_lock lock(mu);
    changed.wait(lock,
                 [&] { return stream.closed || ended || stream.out.size() - stream.out_offset < kStreamBufferBytes; });
    if (stream.closed || ended) return false;
    stream.out.append(data);
    lock.unlock();
    wake();
    return true;
  }

  void Work(const std::shared_ptr<Stream>& stream, StreamHandlers::Place place) {
    Request& request = stream->request;
    request.pending_body = [this, &stream = *stream](size_t limit) { return WaitBody(stream, limit); };
    Response response = service.serve(request);
    request.pending_body = nullptr;
    StreamStep step = std::move(response.stream);
    {
      std::lock_guard lock(mu);
      stream->head = request.method == "HEAD";
      if (!step) {
        stream->out = std::move(response.body);
        stream->lasting = response.lasting_body;
        stream->out_ended = true;
      }
      stream->response = std::move(response);
      stream->answered = true;
      if (!stream->closed) stream->place = std::move(place);
      stream->streamed = static_cast<bool>(step);
    }
    if (step) {
      wake();
      RunStream(*stream, step);
    }
    {
      std::lock_guard lock(mu);
      stream->worker_done = true;
      --running;
      changed.notify_all();
    }
    wake();
  }

  // A handler's turn on a worker of the listener. While it waited, the
  // answers of the connection's other handlers may have filled its room:
  // it then goes back to wait until the peer has taken some.
  void RunHandler(const std::shared_ptr<Stream>& stream, StreamHandlers::Place place) {
    {
      std::lock_guard lock(mu);
      if (ended || Held().stalled_bytes >= kHeldAnswerBytes) {
        if (stream->closed) {
          stream->worker_done = true;
        } else if (!ended) {
          stream->started = false;
          waiting.push_front(stream->id);
        }
        --running;
        changed.notify_all();
        return;
      }
      ++executing;
    }
    Work(stream, std::move(place));
    std::lock_guard lock(mu);
    --executing;
    changed.notify_all();
  }

  // The answers made for the connection's streams and not yet taken:
  // how many hold their places, and the bytes of those whose peer is not
  // taking them (nothing taken for a while). mu held.
  struct HeldAnswers {
    size_t placed = 0;
    size_t stalled_bytes = 0;
  };
  HeldAnswers Held() const {
    const auto now = Clock::now();
    HeldAnswers held;
    for (const auto& [id, stream] : streams) {
      if (stream->place != nullptr) ++held.placed;
      if (!stream->answered || stream->closed || now - stream->last_taken < kTakenLately) continue;
      // A lasting body weighs nothing here: it is not the answer's copy.
      if (stream->lasting.empty()) held.stalled_bytes += stream->Unsent().size();
    }
    return held;
  }

  void RunStream(Stream& stream, const StreamStep& step) {
    bool failed = false;
    try {
      const auto write = [&](std::string_view data) { return data.empty() || Push(stream, data); };
      while (step(write)) {
      }
    } catch (...) {
      failed = true;
    }
    std::lock_guard lock(mu);
    stream.out_ended = true;
    stream.broken = failed;
  }

  // --- connection thread ----------------------------------------------------

  void StartWaiting() {
    std::vector<std::shared_ptr<Stream>> work;
    {
      std::lock_guard lock(mu);
      // A peer that keeps its windows closed gets no more answers made
      // while those it has not taken fill the room. (The handlers started
      // here have made nothing yet: the sum holds for the whole loop.) The
      // answers not yet taken count among the connection's handlers, as
      // they hold their places: one connection leaves its address's other
      // connections places of their own.
      const HeldAnswers held = Held();
      const bool room = held.stalled_bytes < kHeldAnswerBytes;
      while (room && running + held.placed < kMaxHandlers && !waiting.empty()) {
        auto it = streams.find(waiting.front());
        waiting.pop_front();
        if (it == streams.end() || it->second->closed) continue;
        auto stream = it->second;
        stream->started = true;
        ++running;
        work.push_back(stream);
      }
    }
    for (auto& stream : work) {
      if (threaded) {
        service.run(ends.peer_address, [self = shared_from_this(), stream](StreamHandlers::Place place) {
          self->RunHandler(stream, std::move(place));
        });
      } else {
        Work(stream, nullptr);
      }
    }
  }

  void Submit(Stream& stream) {
    stream.submitted = true;
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.push_back(":status");
    values.push_back(std::to_string(stream.response.status));
    for (const auto& [name, value] : stream.response.headers) {
      if (IsConnectionHeader(name)) continue;
      names.push_back(Lower(name));
      values.push_back(value);
    }
    const bool bodiless = stream.response.status == 204 || stream.response.status == 304 ||
                          (stream.response.status >= 100 && stream.response.status < 200);
    const bool streamed = !stream.out_ended;
    if (!streamed && !bodiless) {
      names.emplace_back("content-length");
      values.push_back(std::to_string(stream.Unsent().size()));
    }
    std::vector<nghttp2_nv> fields;
    for (size_t i = 0; i < names.size(); ++i) {
      fields.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                        names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = ReadAnswer;
    const bool with_body = !bodiless && !stream.head;
    if (!with_body) {
      stream.out.clear();
      stream.lasting = {};
      stream.out_ended = true;
    }
    if (nghttp2_submit_response(session, stream.id, fields.data(), fields.size(), with_body ? &provider : nullptr) !=
        0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // Applies the handlers' progress; on_sent calls of streams that ended
  // before their answer was ready are returned to be run unlocked.
  std::vector<std::function<void(bool)>> ApplyProgress() {
    std::vector<std::function<void(bool)>> unsent;
    std::lock_guard lock(mu);
    for (auto it = streams.begin(); it != streams.end();) {
      Stream& stream = *it->second;
      if (stream.closed) {
        if (stream.worker_done) {
          if (stream.answered && !stream.submitted && stream.response.on_sent) {
            unsent.push_back(std::move(stream.response.on_sent));
          }
          it = Erase(it);
          continue;
        }
        ++it;
        continue;
      }
      if (stream.body_wanted && !stream.window_open && !stream.body_failure) {
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, stream.id, kBodyWindow);
        stream.window_open = true;
      }
      if (stream.body_wanted && stream.unconsumed > 0 && !stream.body_failure) {
        nghttp2_session_consume_stream(session, stream.id, stream.unconsumed);
        stream.unconsumed = 0;
      }
      if (stream.answered && !stream.submitted) Submit(stream);
      if (stream.broken) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        stream.broken = false;
      } else if (stream.deferred && (!stream.Unsent().empty() || stream.out_ended)) {
        stream.deferred = false;
        nghttp2_session_resume_data(session, stream.id);
      }
      ++it;
    }
    return unsent;
  }

  // Whether an answer waits to be written.
  bool Writing() const {
    return std::any_of(streams.begin(), streams.end(), [](const auto& entry) {
      const Stream& stream = *entry.second;
      return stream.submitted && !stream.closed && (!stream.Unsent().empty() || stream.out_ended);
    });
  }

  // The earliest of the connection's time limits: the preface, each
  // stream's headers, the idle time without streams, and an answer that
  // nothing of has been taken for a while. mu held.
  std::optional<Clock::time_point> EarliestLimit() const {
    std::optional<Clock::time_point> earliest;
    const auto due = [&earliest](Clock::time_point at) { earliest = std::min(earliest.value_or(at), at); };
    if (!preface_seen) due(started_at + kHeaderTimeout);
    for (const auto& [id, stream] : streams) {
      if (!stream->headers_done) due(stream->opened + kHeaderTimeout);
    }
    if (streams.empty()) due(last_activity + kIdleTimeout);
    if (Writing()) due(last_progress + kStalledWriteTimeout);
    return earliest;
  }

  Clock::time_point NextLimit(Clock::time_point now) {
    // Just past the limit, which Pump() finds exceeded only once passed.
    constexpr auto kPast = 10ms;
    std::lock_guard lock(mu);
    Clock::time_point next = now + kIdleTimeout;
    if (const auto limit = EarliestLimit()) next = std::min(next, *limit + kPast);
    // An answer that stops being taken counts as held from then: the
    // streams waiting for a handler are looked at again.
    if (!waiting.empty()) next = std::min(next, now + kTakenLately);
    return next;
  }

  bool PastTimeLimits(Clock::time_point now) {
    std::lock_guard lock(mu);
    // A stalled answer's time runs only while an answer waits.
    if (!Writing()) last_progress = now;
    const auto limit = EarliestLimit();
    return limit && now > *limit;
  }

  void EndStreams() {
    std::unique_lock lock(mu);
    ended = true;
    for (auto& [id, stream] : streams) stream->closed = true;
    changed.notify_all();
    // The handlers on a worker now run to their end; those still waiting
    // for one will find the connection ended.
    changed.wait(lock, [this] { return executing == 0; });
    for (auto& [id, stream] : streams) {
      if (stream->response.on_sent) stream->response.on_sent(false);
    }
    streams.clear();
    held_header_bytes = unclaimed_body_bytes = 0;
  }
};

Http2Session::Http2Session(Http2Service service, ConnectionEnds ends, std::function<void()> wake, bool threaded)
    : impl_(std::make_shared<Impl>(std::move(service), std::move(ends), std::move(wake), threaded)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::OnFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::OnFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::OnStreamClose);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  // Request bodies stay on the wire until their route asks for them.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(options, 4096);
  nghttp2_option_set_max_outbound_ack(options, 1000);
  nghttp2_option_set_max_settings(options, 32);
  nghttp2_option_set_stream_reset_rate_limit(options, 1000, 33);
  nghttp2_option_set_max_continuations(options, 8);
  nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
  };
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session() {
  impl_->EndStreams();
  nghttp2_session_del(impl_->session);
}

bool Http2Session::Receive(std::string_view bytes) {
  const ssize_t read =
      nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (read >= 0) return true;
  const bool flooded = impl_->flooded || read == NGHTTP2_ERR_FLOODED;
  nghttp2_session_terminate_session(impl_->session, flooded ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  return false;
}

bool Http2Session::Pump(Clock::time_point now) {
  impl_->StartWaiting();
  for (auto& on_sent : impl_->ApplyProgress()) on_sent(false);
  impl_->StartWaiting();
  if (!impl_->PastTimeLimits(now)) return true;
  nghttp2_session_terminate_session(impl_->session, NGHTTP2_NO_ERROR);
  return false;
}

bool Http2Session::Send(std::string& out, size_t room) {
  while (out.size() < room) {
    const uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(impl_->session, &data);
    if (length < 0) return false;
    if (length == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  return true;
}

void Http2Session::GoAway() {
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(impl_->session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

bool Http2Session::Busy() const {
  std::lock_guard lock(impl_->mu);
  return std::any_of(impl_->streams.begin(), impl_->streams.end(), [](const auto& entry) {
    const Stream& stream = *entry.second;
    // A handler goes on after its stream was reset: the change it makes
    // still runs to its end.
    return !stream.streamed && (!stream.closed || (stream.started && !stream.worker_done));
  });
}

Http2Session::Clock::time_point Http2Session::NextLimit(Clock::time_point now) const {
  return impl_->NextLimit(now);
}

bool Http2Session::Done() const {
  if (nghttp2_session_want_read(impl_->session) != 0 || nghttp2_session_want_write(impl_->session) != 0) {
    return false;
  }
  std::lock_guard lock(impl_->mu);
  return impl_->running == 0;
}

}  // namespace corvatel::web
