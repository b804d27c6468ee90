#include "platform/http/h2_server.h"

#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/asio/launch.h"
#include "platform/base/coarse_clock.h"
#include "platform/http/date.h"
#include "platform/http/h1_parse.h"

namespace kestro::http {

namespace {

class H2ErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http2"; }
  std::string message(int ev) const override {
    switch (static_cast<H2Errc>(ev)) {
      case H2Errc::stream_closed: return "http2: stream closed";
      case H2Errc::client_disconnected: return "client disconnected";
    }
    return "http2 error";
  }
};

}  // namespace

const boost::system::error_category& H2Category() {
  static H2ErrorCategory cat;
  return cat;
}

namespace {

constexpr size_t kHoldLimit = 16 * 1024;      // body bytes held before the header goes out
constexpr size_t kReadChunk = 16 * 1024;      // bytes read from the connection at a time
constexpr size_t kWriteBatch = 64 * 1024;     // frames gathered into one connection write
constexpr size_t kHeaderOverhead = 320;       // allowed on top of max_header_bytes
constexpr auto kDrainTime = std::chrono::seconds(1);  // for the client to close after the end

// A wake-up for the one coroutine that waits on it. Waiters check their
// condition before waiting and again after, so a wake-up that comes while
// nobody waits is not needed later. The timer is made on the first wait:
// most streams never wait, and making a timer looks its service up under
// the context's lock. `ex` must outlive the signal.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ex_(ex) {}
  awaitable<void> Wait() {
    if (!t_) t_.emplace(ex_);
    t_->expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    co_await t_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void Notify() {
    if (t_) t_->cancel();
  }

 private:
  const asio::any_io_executor& ex_;
  std::optional<asio::steady_timer> t_;
};

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Connection-specific fields, which HTTP/2 forbids.
bool IsHopByHop(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") || EqualFold(name, "Proxy-Connection") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade");
}

// Fields that may not be sent as trailers.
bool ValidTrailerHeader(std::string_view canonical) {
  if (canonical.size() >= 3 && canonical.substr(0, 3) == "If-") return false;
  static constexpr std::string_view kBad[] = {
      "Authorization", "Cache-Control", "Connection",       "Content-Encoding", "Content-Length",
      "Content-Range", "Content-Type",  "Expect",           "Host",             "Keep-Alive",
      "Max-Forwards",  "Pragma",        "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
      "Range",         "Realm",         "Te",               "Trailer",          "Transfer-Encoding",
      "Www-Authenticate"};
  return std::find(std::begin(kBad), std::end(kBad), canonical) == std::end(kBad);
}

// A non-negative decimal that fits 63 bits, or -1.
int64_t ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return -1;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The nghttp2_nv array of a header list: nghttp2 copies the array it is
// given (with the no-copy flags, not the names and values), so it only has
// to last for the call. Most lists fit the inline room.
class NvArray {
 public:
  static constexpr size_t kInline = 16;
  explicit NvArray(size_t n) : size_(n) {
    if (n > kInline) big_.resize(n);
  }
  nghttp2_nv* data() { return big_.empty() ? small_ : big_.data(); }
  size_t size() const { return size_; }

 private:
  nghttp2_nv small_[kInline];
  std::vector<nghttp2_nv> big_;
  size_t size_;
};

// Header fields for nghttp2, with lower-case names, names and values back
// to back in one buffer.
class FieldList {
 public:
  FieldList() {
    buf_.reserve(512);
    entries_.reserve(16);
  }
  void Add(std::string_view name, std::string_view value) {
    const size_t at = Put(name, value);
    for (size_t i = at; i < at + name.size(); ++i) {
      char& c = buf_[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    entries_.push_back({at, name.size(), value.size()});
  }
  // Adds a field whose name must be a token, checked and lower-cased in
  // one pass; a field with any other name is left out.
  void AddToken(std::string_view name, std::string_view value) {
    if (name.empty()) return;
    const size_t at = Put(name, value);
    if (!LowerToken(buf_.data() + at, name.size())) {
      buf_.resize(at);
      return;
    }
    entries_.push_back({at, name.size(), value.size()});
  }
  // Adds the fields that may travel in HTTP/2: connection-specific ones and
  // ones that cannot be encoded are left out.
  void AddFrom(const Header& h, bool skip_length) {
    for (const auto& f : h) {
      if (IsHopByHop(f.name)) continue;
      if (skip_length && EqualFold(f.name, "Content-Length")) continue;
      if (!h1::ValidHeaderValue(f.value)) continue;
      AddToken(f.name, f.value);
    }
  }
  // The fields for nghttp2, valid until the next Add. With the no-copy
  // flags nghttp2 takes the names and values as they are (the names are
  // lower case already) and this list must outlive the frame's sending.
  NvArray Build(uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    NvArray nva(entries_.size());
    auto* base = reinterpret_cast<uint8_t*>(buf_.data());
    nghttp2_nv* out = nva.data();
    for (const Entry& e : entries_) {
      out->name = base + e.at;
      out->namelen = e.name_len;
      out->value = base + e.at + e.name_len;
      out->valuelen = e.value_len;
      out->flags = flags;
      ++out;
    }
    return nva;
  }
  size_t size() const { return entries_.size(); }

 private:
  // Copies the name and the value to the end of the buffer in one growth;
  // gives where the name starts.
  size_t Put(std::string_view name, std::string_view value) {
    const size_t at = buf_.size();
    buf_.resize(at + name.size() + value.size());
    char* p = buf_.data() + at;
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    if (!value.empty()) std::memcpy(p + name.size(), value.data(), value.size());
    return at;
  }

  struct Entry {
    size_t at, name_len, value_len;
  };
  std::string buf_;  // names (lower-cased) and values, back to back
  std::vector<Entry> entries_;
};

class Conn;
struct H2Stream;

class H2Body final : public BodyReader {
 public:
  explicit H2Body(H2Stream& st) : st_(st) {}
  awaitable<size_t> Read(asio::mutable_buffer buf, error_code& ec) override;
  const Header* Trailer() const override;

 private:
  H2Stream& st_;
};

class H2Writer final : public ResponseWriter {
 public:
  explicit H2Writer(H2Stream& st) : st_(st) {}

  Header& header() override { return header_; }
  void WriteHeader(int code) override;
  awaitable<void> Write(asio::const_buffer data, error_code& ec) override;
  bool TryWrite(asio::const_buffer data, error_code& ec) override;
  awaitable<void> Flush(error_code& ec) override;
  void SetTrailer(std::string_view name, std::string_view value) override { trailer_.Add(name, value); }
  void Abort() override;
  bool HeaderWritten() const override { return wrote_header_; }

  bool BodyAllowed() const;
  error_code Err() const;

  Header header_;   // the handler's, changeable until the header is written
                    // (then empty: its fields moved to snap_)
  Header snap_;     // the header as written
  Header trailer_;
  int status_ = 200;
  int64_t declared_ = -1;  // the Content-Length announced, or -1
  int64_t accepted_ = 0;   // body bytes taken for sending
  int64_t written_ = 0;    // bytes the handler wrote, sent or not
  bool wrote_header_ = false;
  bool submitted_ = false;  // the response HEADERS were handed to nghttp2
  bool aborted_ = false;

 private:
  H2Stream& st_;
};

struct H2Stream {
  H2Stream(std::shared_ptr<Conn> c, int32_t stream_id, const asio::any_io_executor& ex)
      : conn(std::move(c)), id(stream_id), rd(ex), wr(ex), body(*this), writer(*this) {
    req.watch = &watch;
  }

  size_t in_size() const { return in.size() - in_off; }
  size_t out_size() const { return out.size() - out_off; }

  std::shared_ptr<Conn> conn;
  int32_t id;
  Handler* internal = nullptr;  // an answer of the server's own instead of the handler's
  Request req;

  // The request header block as it arrives: the pseudo-header fields go
  // straight into req (:method, :path as request_uri, :authority as host),
  // which keeps the stream small.
  size_t header_bytes = 0;
  bool truncated = false;  // the header list was over the limit
  size_t trailer_bytes = 0;
  Header trailer_in;

  // Request body bytes received and not yet read by the handler; they are
  // bounded by the stream's flow-control window.
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  error_code in_err;
  Signal rd;

  // Response body bytes taken from the handler and not yet framed.
  std::string out;
  size_t out_off = 0;
  bool out_done = false;   // the handler has finished: end the stream once out is sent
  bool deferred = false;   // nghttp2 waits for resume_data
  error_code out_err;
  Signal wr;

  // The response's header fields, which nghttp2 reads without copying
  // when it frames them: the stream outlives every use nghttp2 makes of it.
  std::optional<FieldList> response_fields;

  bool end_stream_sent = false;
  bool closed = false;  // nghttp2 no longer has the stream (or the connection is gone)
  bool started = false;  // its handler has been started
  bool handler_done = false;

  H2Body body;
  H2Writer writer;
  // Ends the handler's upstream exchange when the stream fails.
  ClientWatch watch;
};

class TooLargeHandler final : public Handler {
 public:
  awaitable<void> ServeHTTP(ResponseWriter& w, Request&) override {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(431);
    error_code ec;
    co_await w.Write("<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>", ec);
  }
};

TooLargeHandler kTooLarge;

class Conn;

// Requests whose handlers are due (read from a client, or given the slot a
// handler freed) wait here, one queue per event loop, until the loop has run
// the work it had ready and what its next look at the sockets finds (the
// upstreams' answers among it): answers in flight are taken up before new
// requests start, and the requests of one turn start together. Two trips
// through the loop's queue a turn, whatever the number of requests. A loop
// runs on one thread, so the queue needs no lock.
class Admission final : public asio::execution_context::service {
 public:
  using key_type = Admission;
  static inline asio::execution_context::id id;
  explicit Admission(asio::execution_context& ctx) : service(ctx) {}

  void Add(const asio::any_io_executor& ex, std::shared_ptr<Conn> c, std::shared_ptr<H2Stream> st);

 private:
  void shutdown() override { items_.clear(); }
  void Run();

  struct Item {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<H2Stream> stream;
  };
  std::vector<Item> items_;
  bool scheduled_ = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Stream& io, Handler& handler, H2Options opts, asio::any_io_executor ex)
      : io_(&io),
        handler_(handler),
        opts_(std::move(opts)),
        ex_(ex),
        remote_(io.RemoteAddr()),
        tls_(io.IsTLS()),
        kick_(ex_),
        done_(ex_),
        header_timer_(ex),
        drain_timer_(ex),
        admission_(&asio::use_service<Admission>(ex.context())) {
    opts_.stream_write_buffer = std::max(opts_.stream_write_buffer, kHoldLimit);
    if (opts_.max_concurrent_streams == 0) opts_.max_concurrent_streams = 1;
  }

  ~Conn() {
    if (s_) nghttp2_session_del(s_);
  }

  bool Start(std::string_view prefetched);
  awaitable<void> ReadLoop();
  awaitable<void> WriteLoop(std::shared_ptr<Conn> self);
  void Stop();
  awaitable<void> WaitWriter() {
    while (!writer_done_) co_await done_.Wait();
  }
  void Teardown() {
    if (s_) nghttp2_session_del(s_);
    s_ = nullptr;
    io_ = nullptr;
  }

  const H2Options& opts() const { return opts_; }

  // Calls from handler coroutines (never from inside an nghttp2 callback).
  bool Alive(const H2Stream& st) const { return s_ && !dead_ && !st.closed; }
  void Consume(H2Stream& st, size_t n);
  void DropUnread(H2Stream& st);
  void SubmitInterim(H2Stream& st, int code, const Header& h);
  void SubmitResponse(H2Stream& st, bool final);
  void ResumeData(H2Stream& st);
  void Reset(H2Stream& st, uint32_t code);
  void HandlerDone(const std::shared_ptr<H2Stream>& st);

  // nghttp2 callbacks.
  int OnBeginHeaders(const nghttp2_frame* f);
  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* f);
  int OnDataChunk(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  int OnFrameSend(const nghttp2_frame* f);
  int OnFrameNotSend(const nghttp2_frame* f);
  ssize_t ReadData(H2Stream& st, uint8_t* buf, size_t len, uint32_t* flags);
  int SendData(H2Stream& st, const uint8_t* framehd, size_t length);

  bool dead() const { return dead_; }

 private:
  H2Stream* Find(int32_t id) {
    // The callbacks of one frame (every field of a header block) ask for
    // the same stream in a row: the last one found is kept.
    if (found_ != nullptr && id == found_id_) return found_;
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    found_id_ = id;
    found_ = it->second.get();
    return found_;
  }
  size_t HeaderLimit() const { return opts_.max_header_bytes + kHeaderOverhead; }
  void Kick() { kick_.Notify(); }
  void Feed(const uint8_t* data, size_t n);
  bool ApplyDeferred();
  void FailStream(H2Stream& st, error_code err);
  void OnRequest(const std::shared_ptr<H2Stream>& st, bool end_stream);
  void Schedule(const std::shared_ptr<H2Stream>& st);
  void Spawn(std::shared_ptr<H2Stream> st);
  void StartNow(std::shared_ptr<H2Stream> st);
  void StartQueued();
  void ArmHeaderTimer();
  void WaitHeaderDeadline();
  void DisarmHeaderTimer();
  static Detached RunHandler(std::shared_ptr<Conn> c, std::shared_ptr<H2Stream> st);
  friend class Admission;

  Stream* io_;
  Handler& handler_;
  H2Options opts_;
  asio::any_io_executor ex_;
  std::string remote_;
  bool tls_;
  nghttp2_session* s_ = nullptr;

  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;  // streams nghttp2 has open
  H2Stream* found_ = nullptr;  // Find's last answer (one of streams_), or null
  int32_t found_id_ = 0;
  std::deque<std::shared_ptr<H2Stream>> queued_;  // requests waiting for a handler slot
  size_t running_ = 0;                            // handler coroutines started and not finished
  size_t pending_consume_ = 0;  // connection window to give back after a callback

  bool dead_ = false;     // the connection is closed; no further nghttp2 calls
  bool feeding_ = true;   // input goes to nghttp2 (false once the session has ended)
  bool writer_done_ = false;
  Signal kick_;  // wakes the writer
  Signal done_;  // the writer has ended

  asio::steady_timer header_timer_;
  std::chrono::steady_clock::time_point header_deadline_;
  bool header_armed_ = false;
  bool header_waiting_ = false;  // a wait of header_timer_ is under way
  int32_t header_stream_ = 0;
  asio::steady_timer drain_timer_;
  // The write loop's batch while nghttp2 frames into it: DATA frames go
  // there straight from the stream's buffer (SendData), not through a copy
  // in nghttp2's.
  std::string* batch_ = nullptr;
  Admission* admission_;  // the loop's queue of requests due and not started
};

// nghttp2's allocations (a few for every stream: the stream, its header
// buffers, its frames) through operator new, whose per-thread cache in the
// daemon keeps them out of malloc's slow paths when hundreds of streams
// are in flight. Blocks of operator new are malloc's, so their size is
// malloc_usable_size's.
void* MemAlloc(size_t n, void*) { return ::operator new(n, std::nothrow); }
void MemFree(void* p, void*) { ::operator delete(p); }
void* MemCalloc(size_t count, size_t size, void*) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = ::operator new(count * size, std::nothrow);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}
void* MemRealloc(void* p, size_t n, void*) {
  if (p == nullptr) return MemAlloc(n, nullptr);
  if (n == 0) {
    ::operator delete(p);
    return nullptr;
  }
  const size_t have = malloc_usable_size(p);
  if (n <= have) return p;
  void* q = ::operator new(n, std::nothrow);
  if (q == nullptr) return nullptr;  // p stays valid, as with realloc
  std::memcpy(q, p, have);
  ::operator delete(p);
  return q;
}
nghttp2_mem kMem{nullptr, MemAlloc, MemFree, MemCalloc, MemRealloc};

// nghttp2's C callbacks, forwarding to the connection.

Conn* Self(void* user_data) { return static_cast<Conn*>(user_data); }

int OnBeginHeadersCb(nghttp2_session*, const nghttp2_frame* f, void* u) { return Self(u)->OnBeginHeaders(f); }

int OnHeaderCb(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
               size_t valuelen, uint8_t, void* u) {
  return Self(u)->OnHeader(f, std::string_view(reinterpret_cast<const char*>(name), namelen),
                           std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame* f, void* u) { return Self(u)->OnFrameRecv(f); }

int OnDataChunkCb(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  return Self(u)->OnDataChunk(id, data, len);
}

int OnStreamCloseCb(nghttp2_session*, int32_t id, uint32_t code, void* u) { return Self(u)->OnStreamClose(id, code); }

int OnFrameSendCb(nghttp2_session*, const nghttp2_frame* f, void* u) { return Self(u)->OnFrameSend(f); }

int OnFrameNotSendCb(nghttp2_session*, const nghttp2_frame* f, int, void* u) { return Self(u)->OnFrameNotSend(f); }

ssize_t ReadDataCb(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                   void* u) {
  return Self(u)->ReadData(*static_cast<H2Stream*>(src->ptr), buf, len, flags);
}

int SendDataCb(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length, nghttp2_data_source* src,
               void* u) {
  if (f->data.padlen > 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // no padding is asked for
  return Self(u)->SendData(*static_cast<H2Stream*>(src->ptr), framehd, length);
}

bool Conn::Start(std::string_view prefetched) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamCloseCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSendCb);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, OnFrameNotSendCb);
  nghttp2_session_callbacks_set_send_data_callback(cbs, SendDataCb);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // The window opens only as handlers read (Consume).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  size_t limit = HeaderLimit();
  nghttp2_option_set_max_send_header_block_length(opt, std::max<size_t>(64 * 1024, limit));
  // Room for a header list up to the limit in CONTINUATION frames.
  nghttp2_option_set_max_continuations(opt, std::max<size_t>(8, limit / 16384 + 1));

  int rv = nghttp2_session_server_new3(&s_, cbs, this, opt, &kMem);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) {
    s_ = nullptr;
    return false;
  }

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(opts_.initial_window_size, (1u << 31) - 1)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX))},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
  if (opts_.connection_window_size > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0,
                                          std::min<uint32_t>(opts_.connection_window_size, (1u << 31) - 1));
  }
  // The client's preface is due within the header time limit.
  ArmHeaderTimer();
  if (!prefetched.empty()) Feed(reinterpret_cast<const uint8_t*>(prefetched.data()), prefetched.size());
  return true;
}

void Conn::Feed(const uint8_t* data, size_t n) {
  if (dead_ || !feeding_) return;
  ssize_t rv = nghttp2_session_mem_recv(s_, data, n);
  if (rv < 0) {
    // Out of memory, a bad preface or a flood: nothing more can be said.
    Stop();
  } else {
    ApplyDeferred();
  }
  Kick();
}

bool Conn::ApplyDeferred() {
  if (pending_consume_ == 0 || dead_ || !s_) return false;
  nghttp2_session_consume_connection(s_, pending_consume_);
  pending_consume_ = 0;
  return true;
}

awaitable<void> Conn::ReadLoop() {
  std::vector<uint8_t> buf(kReadChunk);
  while (!dead_) {
    error_code ec;
    size_t n = co_await io_->ReadSome(asio::buffer(buf), ec);
    if (dead_) break;
    if (ec) {
      // The client closed the connection, or it failed: every stream ends.
      Stop();
      break;
    }
    Feed(buf.data(), n);
  }
}

awaitable<void> Conn::WriteLoop(std::shared_ptr<Conn> self) {
  std::string out;
  while (!dead_) {
    ApplyDeferred();
    out.clear();
    bool failed = false;
    batch_ = &out;
    while (out.size() < kWriteBatch) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &p);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    batch_ = nullptr;
    if (failed) {
      Stop();
      break;
    }
    bool more = ApplyDeferred();
    if (dead_) break;
    if (out.empty()) {
      if (more) continue;
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
        // The session is over (GOAWAY sent or received, no stream left):
        // end the sending side and give the client a moment to close.
        feeding_ = false;
        error_code ec;
        co_await io_->ShutdownWrite(ec);
        if (!dead_) {
          drain_timer_.expires_after(kDrainTime);
          drain_timer_.async_wait([w = weak_from_this()](error_code e) {
            auto c = w.lock();
            if (c && !e) c->Stop();
          });
        }
        break;
      }
      co_await kick_.Wait();
      continue;
    }
    error_code ec;
    co_await io_->Write(asio::buffer(out), ec);
    if (ec) {
      Stop();
      break;
    }
  }
  writer_done_ = true;
  done_.Notify();
}

void Conn::Stop() {
  if (dead_) return;
  dead_ = true;
  header_armed_ = false;
  header_timer_.cancel();
  drain_timer_.cancel();
  if (io_) io_->Close();
  auto streams = std::move(streams_);
  streams_.clear();
  found_ = nullptr;
  queued_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    FailStream(*st, make_error_code(H2Errc::client_disconnected));
  }
  Kick();
}

void Conn::FailStream(H2Stream& st, error_code err) {
  // Unread body bytes give their share of the connection window back.
  if (!dead_) pending_consume_ += st.in_size();
  st.in.clear();
  st.in_off = 0;
  if (!st.in_err) st.in_err = err;
  st.out.clear();
  st.out_off = 0;
  if (!st.out_err) st.out_err = err;
  st.rd.Notify();
  st.wr.Notify();
  // Nobody will take the answer: an upstream exchange still waiting for
  // it ends now instead of when (if ever) the upstream answers.
  st.watch.Gone();
}

// Arming moves the deadline and disarming only clears the flag: the one
// wait under way runs to its end and waits again if the deadline moved,
// so a header block costs no timer operation of its own.
void Conn::ArmHeaderTimer() {
  if (opts_.read_header_timeout.count() <= 0 || dead_) return;
  header_armed_ = true;
  header_deadline_ = CoarseNow() + opts_.read_header_timeout;
  if (!header_waiting_) WaitHeaderDeadline();
}

void Conn::WaitHeaderDeadline() {
  header_waiting_ = true;
  header_timer_.expires_at(header_deadline_);
  header_timer_.async_wait([w = weak_from_this()](error_code e) {
    auto c = w.lock();
    if (!c) return;
    c->header_waiting_ = false;
    if (e || c->dead_ || !c->header_armed_) return;
    if (std::chrono::steady_clock::now() < c->header_deadline_) {
      c->WaitHeaderDeadline();
      return;
    }
    c->Stop();
  });
}

void Conn::DisarmHeaderTimer() { header_armed_ = false; }

int Conn::OnBeginHeaders(const nghttp2_frame* f) {
  if (dead_ || f->hd.type != NGHTTP2_HEADERS) return 0;
  ArmHeaderTimer();
  header_stream_ = f->hd.stream_id;
  if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto& slot = streams_[f->hd.stream_id];
    slot = std::make_shared<H2Stream>(shared_from_this(), f->hd.stream_id, ex_);
    found_id_ = f->hd.stream_id;
    found_ = slot.get();
  }
  return 0;
}

int Conn::OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  if (dead_ || f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = Find(f->hd.stream_id);
  if (!st) return 0;
  size_t cost = name.size() + value.size() + 32;
  if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (st->truncated) return 0;
    st->header_bytes += cost;
    if (st->header_bytes > HeaderLimit()) {
      // Keep reading the block (HPACK state must stay in step) but store
      // nothing more; the request is answered with 431.
      st->truncated = true;
      return 0;
    }
    if (!name.empty() && name[0] == ':') {
      if (name == ":method") st->req.method = value;
      else if (name == ":path") st->req.request_uri = value;
      else if (name == ":authority") st->req.host = value;
      return 0;
    }
    st->req.header.Add(name, value);
    return 0;
  }
  // Trailers: kept only when the request announced some.
  if (!st->req.trailer) return 0;
  st->trailer_bytes += cost;
  std::string key = CanonicalKey(name);
  if (st->trailer_bytes > HeaderLimit() || !ValidTrailerHeader(key)) {
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  st->trailer_in.AddCanonical(std::move(key), std::string(value));
  return 0;
}

int Conn::OnFrameRecv(const nghttp2_frame* f) {
  if (dead_) return 0;
  // A complete frame: no header block is in progress.
  DisarmHeaderTimer();
  bool end_stream = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      auto it = streams_.find(f->hd.stream_id);
      if (it == streams_.end()) break;
      if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        OnRequest(it->second, end_stream);
      } else if (end_stream) {
        it->second->in_eof = true;
        it->second->rd.Notify();
      }
      break;
    }
    case NGHTTP2_DATA:
      if (end_stream) {
        if (H2Stream* st = Find(f->hd.stream_id)) {
          st->in_eof = true;
          st->rd.Notify();
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

void Conn::OnRequest(const std::shared_ptr<H2Stream>& sp, bool end_stream) {
  H2Stream& st = *sp;
  Request& r = st.req;
  r.proto_major = 2;
  r.proto_minor = 0;
  r.remote_addr = remote_;
  r.tls = tls_;
  if (st.truncated) st.internal = &kTooLarge;
  if (r.method == "CONNECT") {
    r.url = URL{};
    r.url.host = r.host;
    r.request_uri = r.host;
  } else {
    if (h1::ParseRequestTargetInto(r.method, r.request_uri, r.url)) {
      r.url = URL{};
      if (!st.truncated) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
        return;
      }
    }
  }
  if (r.host.empty()) r.host = r.header.Get("Host");
  r.header.Del("Host");
  // Cookie fields may come split; handlers see them as one.
  std::vector<std::string_view> cookies = r.header.Values("Cookie");
  if (cookies.size() > 1) {
    std::string joined;
    for (size_t i = 0; i < cookies.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += cookies[i];
    }
    r.header.Set("Cookie", joined);
  }
  if (r.header.Has("Trailer")) {
    Header announced;
    for (std::string_view v : r.header.Values("Trailer")) {
      size_t i = 0;
      while (i <= v.size()) {
        size_t j = std::min(v.find(',', i), v.size());
        std::string key = CanonicalKey(Trim(v.substr(i, j - i)));
        if (!key.empty() && key != "Transfer-Encoding" && key != "Trailer" && key != "Content-Length") {
          if (!announced.Has(key)) announced.AddCanonical(std::move(key), "");
        }
        i = j + 1;
      }
    }
    if (!announced.empty()) r.trailer = std::move(announced);
    r.header.Del("Trailer");
  }
  if (end_stream) {
    r.body = &EmptyBody();
    r.content_length = 0;
    st.in_eof = true;
  } else {
    r.body = &st.body;
    const std::string* cl = r.header.Find("Content-Length");
    r.content_length = cl ? std::max<int64_t>(ParseLength(*cl), 0) : -1;
  }
  Schedule(sp);
}

void Conn::Schedule(const std::shared_ptr<H2Stream>& st) {
  if (running_ < opts_.max_concurrent_streams) {
    ++running_;
    st->started = true;
    Spawn(st);
    return;
  }
  // Handlers of reset streams may still be running while the client opens
  // new streams; such requests wait for a slot. Only open streams wait (a
  // reset one leaves the queue), so the queue stays within the stream
  // limit; the check is a guard.
  if (queued_.size() >= 4 * static_cast<size_t>(opts_.max_concurrent_streams)) {
    nghttp2_session_terminate_session(s_, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  queued_.push_back(st);
}

void Conn::Spawn(std::shared_ptr<H2Stream> st) {
  // A handler never runs inside an nghttp2 callback, nor inside the handler
  // whose end freed its slot: it starts from the loop's admission queue.
  admission_->Add(ex_, shared_from_this(), std::move(st));
}

// Runs the request's handler up to its first wait; a connection ended
// meanwhile gives the handler's slot back instead.
void Conn::StartNow(std::shared_ptr<H2Stream> st) {
  if (dead_) {
    --running_;
    return;
  }
  Launch(ex_, RunHandler(shared_from_this(), std::move(st)));
}

void Admission::Add(const asio::any_io_executor& ex, std::shared_ptr<Conn> c, std::shared_ptr<H2Stream> st) {
  items_.push_back({std::move(c), std::move(st)});
  if (scheduled_) return;
  scheduled_ = true;
  // The first trip puts the loop's look at its sockets before the second.
  asio::post(ex, [this, ex] { asio::post(ex, [this] { Run(); }); });
}

void Admission::Run() {
  scheduled_ = false;
  auto batch = std::move(items_);
  items_.clear();
  // Each handler runs up to its first wait before the next starts; one of
  // them may end its connection (StartNow then gives its slot back).
  for (auto& it : batch) it.conn->StartNow(std::move(it.stream));
  // The vector's room is kept for the next turn unless one has begun.
  batch.clear();
  if (items_.empty()) items_ = std::move(batch);
}

void Conn::StartQueued() {
  while (!dead_ && running_ < opts_.max_concurrent_streams && !queued_.empty()) {
    auto st = std::move(queued_.front());
    queued_.pop_front();
    if (st->closed) continue;
    ++running_;
    st->started = true;
    Spawn(std::move(st));
  }
}

Detached Conn::RunHandler(std::shared_ptr<Conn> c, std::shared_ptr<H2Stream> st) {
  Handler& h = st->internal ? *st->internal : c->handler_;
  bool threw = false;
  try {
    co_await h.ServeHTTP(st->writer, st->req);
  } catch (...) {
    threw = true;
  }
  try {
    if (threw) st->writer.Abort();
    c->HandlerDone(st);
  } catch (...) {
    // Out of memory while ending the answer: the connection cannot go on.
    c->Stop();
  }
}

void Conn::HandlerDone(const std::shared_ptr<H2Stream>& sp) {
  H2Stream& st = *sp;
  st.handler_done = true;
  if (running_ > 0) --running_;
  if (Alive(st)) {
    H2Writer& w = st.writer;
    if (!w.aborted_) {
      if (!w.wrote_header_) w.WriteHeader(200);
      int64_t body = w.submitted_ ? w.accepted_ : static_cast<int64_t>(st.out_size());
      if (w.declared_ >= 0 && body < w.declared_ && w.BodyAllowed()) {
        // Fewer bytes than announced: the client must not take the body
        // as complete.
        Reset(st, NGHTTP2_INTERNAL_ERROR);
      } else if (!w.submitted_) {
        SubmitResponse(st, true);
      } else {
        st.out_done = true;
        ResumeData(st);
      }
    }
    // The rest of the request body is not wanted.
    if (Alive(st)) DropUnread(st);
    if (Alive(st) && st.end_stream_sent && !st.in_eof) Reset(st, NGHTTP2_NO_ERROR);
    Kick();
  }
  // Or the stream ended cleanly before the handler read it all.
  DropUnread(st);
  StartQueued();
}

void Conn::DropUnread(H2Stream& st) {
  if (st.in_size() == 0) return;
  Consume(st, st.in_size());
  st.in.clear();
  st.in_off = 0;
}

int Conn::OnDataChunk(int32_t id, const uint8_t* data, size_t len) {
  if (dead_) return 0;
  H2Stream* st = Find(id);
  if (!st || st->handler_done || st->in_err || st->writer.aborted_) {
    // Nobody will read these bytes.
    nghttp2_session_consume(s_, id, len);
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->rd.Notify();
  return 0;
}

int Conn::OnStreamClose(int32_t id, uint32_t code) {
  if (dead_) return 0;
  if (id == header_stream_) DisarmHeaderTimer();
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = std::move(it->second);
  streams_.erase(it);
  if (found_id_ == id) found_ = nullptr;
  bool clean = code == NGHTTP2_NO_ERROR && st->in_eof && st->end_stream_sent;
  if (!clean) FailStream(*st, make_error_code(H2Errc::stream_closed));
  st->closed = true;
  if (!st->started) {
    // Reset before its handler could start: the request is dropped.
    auto q = std::find(queued_.begin(), queued_.end(), st);
    if (q != queued_.end()) queued_.erase(q);
  }
  return 0;
}

int Conn::OnFrameSend(const nghttp2_frame* f) {
  if (dead_) return 0;
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    H2Stream* st = Find(f->hd.stream_id);
    if (!st) return 0;
    st->end_stream_sent = true;
    // The response is complete while the client still sends a body nobody
    // reads: ask it to stop.
    if (st->handler_done && !st->in_eof) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int Conn::OnFrameNotSend(const nghttp2_frame* f) {
  if (dead_ || f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = Find(f->hd.stream_id);
  if (!st) return 0;
  FailStream(*st, make_error_code(H2Errc::stream_closed));
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

// The body bytes of a DATA frame are not copied here: nghttp2 then hands
// the frame to SendData, which writes them into the write loop's batch.
ssize_t Conn::ReadData(H2Stream& st, uint8_t*, size_t len, uint32_t* flags) {
  if (dead_ || st.writer.aborted_ || st.out_err) return NGHTTP2_ERR_DEFERRED;
  size_t n = std::min(len, st.out_size());
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st.out_size() == n && st.out_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st.writer.trailer_.empty()) {
      FieldList fl;
      fl.AddFrom(st.writer.trailer_, false);
      if (fl.size() > 0) {
        auto nva = fl.Build();
        if (nghttp2_submit_trailer(s_, st.id, nva.data(), nva.size()) != 0) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

int Conn::SendData(H2Stream& st, const uint8_t* framehd, size_t length) {
  // Only the write loop makes frames.
  if (batch_ == nullptr || length > st.out_size()) return NGHTTP2_ERR_CALLBACK_FAILURE;
  std::string& out = *batch_;
  out.append(reinterpret_cast<const char*>(framehd), 9);
  out.append(st.out.data() + st.out_off, length);
  st.out_off += length;
  if (st.out_off == st.out.size()) {
    st.out.clear();
    st.out_off = 0;
  } else if (st.out_off >= kHoldLimit && st.out_off * 2 >= st.out.size()) {
    st.out.erase(0, st.out_off);
    st.out_off = 0;
  }
  st.wr.Notify();
  // A batch that is full goes out before nghttp2 frames more.
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

// Body bytes the handler has read or left open the windows again. A stream
// that ended cleanly keeps its unread body for its handler (its answer may
// have ended the stream first, with no body or to a HEAD request), and then
// only the connection's window is left to open.
void Conn::Consume(H2Stream& st, size_t n) {
  if (!s_ || dead_ || n == 0) return;
  if (st.closed) {
    nghttp2_session_consume_connection(s_, n);
  } else {
    nghttp2_session_consume(s_, st.id, n);
  }
  Kick();
}

void Conn::SubmitInterim(H2Stream& st, int code, const Header& h) {
  if (!Alive(st) || st.writer.submitted_) return;
  FieldList fl;
  fl.Add(":status", std::to_string(code));
  fl.AddFrom(h, true);
  auto nva = fl.Build();
  nghttp2_submit_headers(s_, NGHTTP2_FLAG_NONE, st.id, nullptr, nva.data(), nva.size(), nullptr);
  Kick();
}

void Conn::SubmitResponse(H2Stream& st, bool final) {
  H2Writer& w = st.writer;
  w.submitted_ = true;
  if (final) st.out_done = true;
  if (!Alive(st)) return;
  bool allowed = BodyAllowedForStatus(w.status_);
  // Once per stream (every caller checks submitted_): the list stays with
  // the stream for nghttp2, which reads it without a copy.
  FieldList& fl = st.response_fields.emplace();
  fl.Add(":status", std::to_string(w.status_));
  fl.AddFrom(w.snap_, true);
  if (!w.snap_.Has("Date")) fl.Add("date", HttpDateNow());
  int64_t length = w.declared_;
  if (allowed && length < 0 && final) {
    if (st.req.method == "HEAD") {
      if (w.written_ > 0) length = w.written_;
    } else if (!w.snap_.Has("Trailer")) {
      length = static_cast<int64_t>(st.out_size());
    }
  }
  if (allowed && length >= 0) fl.Add("content-length", std::to_string(length));
  auto nva = fl.Build(NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
  bool body = w.BodyAllowed() && (!final || st.out_size() > 0 || !w.trailer_.empty());
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = ReadDataCb;
  if (nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), body ? &prd : nullptr) != 0) {
    FailStream(st, make_error_code(H2Errc::stream_closed));
    Reset(st, NGHTTP2_INTERNAL_ERROR);
  }
  Kick();
}

void Conn::ResumeData(H2Stream& st) {
  if (Alive(st) && st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  Kick();
}

void Conn::Reset(H2Stream& st, uint32_t code) {
  if (!Alive(st)) return;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
  Kick();
}

// The stream's side of the handler's calls.

awaitable<size_t> H2Body::Read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  H2Stream& st = st_;
  while (true) {
    if (st.writer.aborted_) {
      ec = make_error_code(Errc::aborted);
      co_return 0;
    }
    size_t avail = st.in_size();
    if (avail > 0) {
      if (buf.size() == 0) co_return 0;
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), st.in.data() + st.in_off, n);
      st.in_off += n;
      if (st.in_off == st.in.size()) {
        st.in.clear();
        st.in_off = 0;
      } else if (st.in_off >= 64 * 1024 && st.in_off * 2 >= st.in.size()) {
        st.in.erase(0, st.in_off);
        st.in_off = 0;
      }
      st.conn->Consume(st, n);
      co_return n;
    }
    if (st.in_err) {
      ec = st.in_err;
      co_return 0;
    }
    if (st.in_eof) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (buf.size() == 0) co_return 0;
    co_await st.rd.Wait();
  }
}

const Header* H2Body::Trailer() const {
  if (!st_.in_eof || st_.in_err || !st_.req.trailer) return nullptr;
  return &st_.trailer_in;
}

bool H2Writer::BodyAllowed() const { return st_.req.method != "HEAD" && BodyAllowedForStatus(status_); }

error_code H2Writer::Err() const {
  if (aborted_) return make_error_code(Errc::aborted);
  return st_.out_err;
}

void H2Writer::WriteHeader(int code) {
  if (wrote_header_ || aborted_) return;
  if (code < 100 || code > 999) return;
  if (code <= 199) {
    // Informational answers go out ahead of the final one.
    st_.conn->SubmitInterim(st_, code, header_);
    return;
  }
  wrote_header_ = true;
  status_ = code;
  // The fields move to the snapshot: changes to the header from now on have
  // no effect, and no copy of every field is made per answer.
  snap_ = std::move(header_);
  header_.clear();
  declared_ = -1;
  if (BodyAllowedForStatus(code)) {
    if (const std::string* v = snap_.Find("Content-Length")) declared_ = ParseLength(*v);
  }
}

// Everything of Write that never waits: the bytes fit what the stream
// holds before the header goes out, or the room of its write buffer.
bool H2Writer::TryWrite(asio::const_buffer data, error_code& ec) {
  ec = {};
  if (error_code e = Err()) {
    ec = e;
    return true;
  }
  if (!wrote_header_) WriteHeader(200);
  size_t size = data.size();
  if (size == 0) return true;
  if (BodyAllowed() && !(declared_ >= 0 && accepted_ + static_cast<int64_t>(size) > declared_)) {
    Conn& c = *st_.conn;
    bool hold = !submitted_ && st_.out_size() + size <= kHoldLimit;
    if (!hold && st_.out_size() + size > c.opts().stream_write_buffer) return false;
    written_ += static_cast<int64_t>(size);
    if (!hold) {
      if (!submitted_) c.SubmitResponse(st_, false);
      if (error_code e = Err()) {
        ec = e;
        return true;
      }
    }
    st_.out.append(static_cast<const char*>(data.data()), size);
    accepted_ += static_cast<int64_t>(size);
    if (!hold) c.ResumeData(st_);
    return true;
  }
  written_ += static_cast<int64_t>(size);
  if (BodyAllowed()) ec = make_error_code(Errc::content_length);
  return true;
}

awaitable<void> H2Writer::Write(asio::const_buffer data, error_code& ec) {
  if (TryWrite(data, ec)) co_return;
  ec = {};
  if (error_code e = Err()) {
    ec = e;
    co_return;
  }
  if (!wrote_header_) WriteHeader(200);
  size_t size = data.size();
  if (size == 0) co_return;
  written_ += static_cast<int64_t>(size);
  if (!BodyAllowed()) co_return;
  if (declared_ >= 0 && accepted_ + static_cast<int64_t>(size) > declared_) {
    ec = make_error_code(Errc::content_length);
    co_return;
  }
  const char* p = static_cast<const char*>(data.data());
  Conn& c = *st_.conn;
  if (!submitted_ && st_.out_size() + size <= kHoldLimit) {
    st_.out.append(p, size);
    accepted_ += static_cast<int64_t>(size);
    co_return;
  }
  if (!submitted_) c.SubmitResponse(st_, false);
  const size_t limit = c.opts().stream_write_buffer;
  while (size > 0) {
    while (!Err() && st_.out_size() >= limit) co_await st_.wr.Wait();
    if (error_code e = Err()) {
      ec = e;
      co_return;
    }
    size_t take = std::min(size, limit - st_.out_size());
    st_.out.append(p, take);
    p += take;
    size -= take;
    accepted_ += static_cast<int64_t>(take);
    c.ResumeData(st_);
  }
}

awaitable<void> H2Writer::Flush(error_code& ec) {
  ec = {};
  if (error_code e = Err()) {
    ec = e;
    co_return;
  }
  if (!wrote_header_) WriteHeader(200);
  Conn& c = *st_.conn;
  if (!submitted_) {
    c.SubmitResponse(st_, false);
  } else {
    c.ResumeData(st_);
  }
  // Until what was written has been framed for the connection.
  while (!Err() && !st_.closed && BodyAllowed() && st_.out_size() > 0) co_await st_.wr.Wait();
  ec = Err();
}

void H2Writer::Abort() {
  if (aborted_) return;
  aborted_ = true;
  st_.conn->Reset(st_, NGHTTP2_INTERNAL_ERROR);
  st_.rd.Notify();
  st_.wr.Notify();
}

awaitable<void> ServeH2Impl(Stream& io, Handler& handler, H2Options opts, std::string prefetched) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(io, handler, std::move(opts), ex);
  if (!c->Start(prefetched)) co_return;
  prefetched = std::string();
  if (!c->dead()) asio::co_spawn(ex, c->WriteLoop(c), asio::detached);
  else co_return;
  co_await c->ReadLoop();
  c->Stop();
  co_await c->WaitWriter();
  c->Teardown();
}

awaitable<void> ServeOwned(StreamPtr conn, Handler& handler, H2Options opts, std::string prefetched) {
  co_await ServeH2Impl(*conn, handler, std::move(opts), std::move(prefetched));
}

awaitable<void> ServeInServer(Server& server, Handler& handler, StreamPtr conn, H2Options opts,
                              std::string prefetched) {
  if (server.conns().closed()) co_return;
  ConnSet::Scoped registered(server.conns(), conn.get());
  // A Close that ran before the connection was added did not see it.
  if (server.conns().closed()) co_return;
  co_await ServeH2Impl(*conn, handler, std::move(opts), std::move(prefetched));
}

}  // namespace

// The options are copied before the coroutine starts, so callers may pass
// temporaries.
awaitable<void> ServeH2(StreamPtr conn, Handler& handler, const H2Options& opts, std::string prefetched) {
  return ServeOwned(std::move(conn), handler, opts, std::move(prefetched));
}

awaitable<void> ServeH2(Server& server, Handler& handler, StreamPtr conn, const H2Options& opts,
                        std::string prefetched) {
  return ServeInServer(server, handler, std::move(conn), opts, std::move(prefetched));
}

}  // namespace kestro::http
