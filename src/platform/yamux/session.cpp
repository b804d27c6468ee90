/*
 * Runs many streams over one connection. Core holds the shared state and changes it on one strand:
 * RecvLoop decodes frames, moves the stream states on and stores payloads for DoRead, while the
 * stream operations queue frames that SendLoop writes in batches. Timers double as condition
 * variables: whoever changes a state cancels them, and the woken coroutine checks its condition
 * again. Shutdown ends it all by setting closed_, failing the waiters and waking the loops.
 * Session and StreamHandle are the outer handles, which enter the strand through OnStrand or Post.
 */
#include "platform/yamux/session.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestro::yamux {

namespace detail {

namespace {

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits, asio::any_io_executor>;
using Strand = asio::strand<asio::any_io_executor>;

// LocalClose means our FIN is queued or sent and the peer may still send; RemoteClose is the
// reverse, and Closed has both. Init and SYNSent belong to streams we open, SYNReceived to a
// peer's stream that has not had its ACK.
enum class State { Init, SYNSent, SYNReceived, Established, LocalClose, RemoteClose, Closed, Reset };

// Frames waiting for the send loop are bounded by the streams themselves
// (one data frame and a few control frames each) except for ping replies,
// which the peer could ask for without end.
constexpr size_t kMaxQueuedPingReplies = 64;
// How much the send loop hands the connection in one gathered write.
constexpr size_t kMaxBatchFrames = 64;
// Compared before a frame is added, so the last frame may carry a batch past this size.
constexpr size_t kMaxBatchBytes = 512 * 1024;
constexpr size_t kReadBufferSize = 64 * 1024;

// Waits on a timer used as a condition: the waker cancels it. Returns true
// when the timer reached its expiry instead.
awaitable<bool> WaitOn(Timer& t) {
  // A cancel ends the wait with an error, an expiry with none. A cancel reaches just those waiting
  // at that moment, so callers must test their condition before each wait. On the strand nothing
  // can run between that test and the wait, and no wake-up is lost.
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// One write the caller waits for (a frame, or the answer to a ping).
struct Waiter {
  // The expiry is left to the user of the object: Queue sets it for a frame, DoPing for an answer.
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  Timer timer;
  bool done = false;     // written (or answered), or failed with ec
  bool started = false;  // the send loop has handed it to the connection
  bool dropped = false;  // timed out before it was started: never sent
  error_code ec;

  void Complete(error_code e) {
    // The first result stands. Shutdown may fail a waiter whose frame is still being written, and
    // SendLoop then completes it a second time when the write returns.
    if (done) return;
    done = true;
    ec = e;
    timer.cancel();
  }
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Owns header and body, because the gathered write points into both until it has finished.
struct Outgoing {
  std::array<uint8_t, kHeaderSize> header;
  std::vector<uint8_t> body;
  WaiterPtr waiter;  // null: nobody waits
  bool ping_reply = false;
};

// Shared by the stream map, the accept queue and the user's handle, so it outlives its removal
// from the map. The two condition timers are set to the far end of time and in practice wake by
// being cancelled.
struct StreamState {
  StreamState(uint32_t id, State s, const asio::any_io_executor& ex)
      : id(id), state(s), read_cv(ex), write_cv(ex), open_timer(ex), close_timer(ex) {
    read_cv.expires_at(Clock::time_point::max());
    write_cv.expires_at(Clock::time_point::max());
  }

  uint32_t id;
  State state;
  // What the peer may still send us. Together with buffered it stays within max_stream_window:
  // data moves bytes from one to the other, and a window update tops the sum up to the maximum.
  uint32_t recv_window = kInitialWindow;
  // 64 bits wide, since the peer's 32-bit increments are added up and could wrap a 32-bit sum.
  uint64_t send_window = kInitialWindow;
  // Received bytes not yet read: never more than the receive window.
  std::deque<std::vector<uint8_t>> chunks;
  // Bytes of the front chunk that were already read; buffered counts the unread bytes of all
  // chunks.
  size_t chunk_offset = 0;
  size_t buffered = 0;
  bool inflight = false;     // opened by us and not yet acknowledged
  bool user_closed = false;  // the handle was closed: nobody reads any more
  Timer read_cv;
  Timer write_cv;
  Timer open_timer;
  Timer close_timer;

  // Wakes readers and writers alike after a change of state, and each finds its own result in the
  // new state.
  void Notify() {
    read_cv.cancel();
    write_cv.cancel();
  }
};
using StreamStatePtr = std::shared_ptr<StreamState>;

// Wall-clock prefix for diagnostics, independent of the session's Clock. localtime_r fills a local
// struct, so sessions on different threads share no buffer.
std::string Now() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

// The two loops hold a shared_ptr to it, so dropping the outer handles does not destroy it; the
// loops have to be ended by Shutdown. Except for the atomic flag and values that stay fixed after
// construction, members may be touched on the strand alone.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Members are built in the order they are declared: conn_ has to come before the strand made
  // from its executor, and the strand before the timers.
  Core(StreamPtr conn, Config config)
      : conn_(std::move(conn)),
        config_(std::move(config)),
        strand_(asio::make_strand(conn_->get_executor())),
        strand_any_(strand_),
        send_cv_(strand_any_),
        accept_cv_(strand_any_),
        open_cv_(strand_any_),
        closed_cv_(strand_any_),
        keepalive_timer_(strand_any_),
        close_limit_(strand_any_),
        remote_addr_(conn_->RemoteAddr()) {
    for (Timer* t : {&send_cv_, &accept_cv_, &open_cv_, &closed_cv_}) t->expires_at(Clock::time_point::max());
    // The peer may send 256 KiB before it hears from us. A smaller maximum would refuse such data
    // and make the subtraction in QueueWindowUpdate wrap below zero.
    if (config_.max_stream_window < kInitialWindow) config_.max_stream_window = kInitialWindow;
    // With 0, DoOpen would wait for a free slot for ever (0 >= 0) and each incoming stream would
    // be refused.
    if (config_.accept_backlog == 0) config_.accept_backlog = 1;
  }

  // Needs an owning shared_ptr, so it has to follow construction and cannot be part of the
  // constructor.
  void Start() {
    auto self = shared_from_this();
    // co_spawn keeps the lambda until its coroutine ends, and with it the reference that keeps
    // Core alive.
    asio::co_spawn(strand_, [self]() { return self->RecvLoop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->SendLoop(); }, asio::detached);
    if (config_.keep_alive) {
      asio::co_spawn(strand_, [self]() { return self->KeepAliveLoop(); }, asio::detached);
    }
  }

  const asio::any_io_executor& executor() const { return strand_any_; }
  const std::string& remote_addr() const { return remote_addr_; }
  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }

  // Runs `op` on the strand and resumes the caller on its own executor.
  template <class T>
  awaitable<T> OnStrand(awaitable<T> op) {
    // An awaitable does not start before it is awaited, so callers can build `op` off the strand
    // without touching session state.
    auto ex = co_await asio::this_coro::executor;
    // A caller already on the strand awaits in place, without a second coroutine or a change of
    // executor.
    if (ex == strand_any_) co_return co_await std::move(op);
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    } else {
      // co_spawn needs a default-constructible result.
      auto wrap = [](awaitable<T> a) -> awaitable<std::optional<T>> { co_return co_await std::move(a); };
      std::optional<T> r = co_await asio::co_spawn(strand_, wrap(std::move(op)), asio::use_awaitable);
      co_return std::move(*r);
    }
  }

  // Runs `fn` at once when the caller is on the strand, otherwise later; `fn` has to own what it
  // uses.
  void Post(std::function<void()> fn) { asio::dispatch(strand_, std::move(fn)); }

  void CloseFromOutside() {
    // Set at once, so IsClosed is true when Close returns, even if the strand gets to Shutdown
    // later.
    closed_flag_.store(true, std::memory_order_release);
    // The Session may be gone before the lambda runs, so it carries its own reference.
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] { self->Shutdown(MakeError(Errc::session_shutdown)); });
  }

  // ---- session operations, on the strand ----

  awaitable<Result<StreamStatePtr>> DoOpen() {
    if (closed_) co_return SessionError();
    if (remote_go_away_) co_return Error::from(MakeError(Errc::remote_go_away));
    // At most accept_backlog of our streams wait for an ACK at a time. A freed slot wakes all
    // callers waiting here, and the first may take it, so the others test again.
    while (inflight_count_ >= config_.accept_backlog) {
      co_await WaitOn(open_cv_);
      if (closed_) co_return SessionError();
    }
    // Ids go 1, 3, 5 and so on. The last one given out is 4294967293; the next would be
    // 4294967295, and stopping there keeps the sum from wrapping to ids already used.
    if (next_id_ >= std::numeric_limits<uint32_t>::max() - 1) {
      co_return Error::from(MakeError(Errc::streams_exhausted));
    }
    uint32_t id = next_id_;
    next_id_ += 2;
    auto st = std::make_shared<StreamState>(id, State::Init, strand_any_);
    streams_[id] = st;
    // Slot and timer are taken before the SYN is queued, so the time-out also covers the wait in
    // the queue, and an early ACK finds the stream registered.
    st->inflight = true;
    ++inflight_count_;
    StartOpenTimer(st);

    // The SYN goes out on a window update, as the reference client sends it.
    auto w = std::make_shared<Waiter>(strand_any_);
    // In state Init the update carries the SYN, so it is queued however small the increment is.
    QueueWindowUpdate(st, w);
    error_code ec = co_await AwaitSend(w);
    if (ec) {
      // Gives back the slot and stops the open timer. The id stays used up.
      RemoveStream(st);
      co_return Error::from(ec, "cannot open stream");
    }
    // The SYN is written but the ACK is not awaited: the caller may write at once, and the open
    // timer watches for the answer.
    co_return st;
  }

  awaitable<Result<StreamStatePtr>> DoAccept() {
    while (accept_queue_.empty()) {
      // Reports what ended the session, for example eof from the connection. Shutdown empties the
      // queue, so a call after the end gets here.
      if (closed_) co_return Error::from(shutdown_error_ ? shutdown_error_ : MakeError(Errc::session_shutdown));
      co_await WaitOn(accept_cv_);
    }
    // Taken off the queue before the first suspension, so two callers cannot get the same stream.
    StreamStatePtr st = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    // The ACK goes out on a window update.
    auto w = std::make_shared<Waiter>(strand_any_);
    // Without a queued frame nobody would complete `w`, so it is awaited just when there is one.
    if (QueueWindowUpdate(st, w)) {
      error_code ec = co_await AwaitSend(w);
      if (ec) {
        CloseStream(st);
        co_return Error::from(ec, "cannot accept stream");
      }
    }
    co_return st;
  }

  awaitable<Result<Clock::duration>> DoPing() {
    if (closed_) co_return SessionError();
    uint32_t id = ping_id_++;
    // Two waiters are used: `w` for the write of the request and `answer` for the reply. The
    // answer is registered before the request is queued, so that HandlePing finds it however fast
    // the reply comes.
    auto answer = std::make_shared<Waiter>(strand_any_);
    // No limit yet; the time for the answer starts when the request has been written.
    answer->timer.expires_at(Clock::time_point::max());
    pings_[id] = answer;
    auto w = std::make_shared<Waiter>(strand_any_);
    Queue(Header{.type = FrameType::Ping, .flags = kSYN, .stream_id = 0, .length = id}, {}, w);
    error_code ec = co_await AwaitSend(w);
    if (ec) {
      pings_.erase(id);
      co_return Error::from(ec);
    }
    // Time in the send queue is left out of the round trip.
    Clock::time_point start = Clock::now();
    answer->timer.expires_at(start + config_.write_timeout);
    while (!answer->done) {
      bool expired = co_await WaitOn(answer->timer);
      if (expired) break;
    }
    // HandlePing has erased the id when an answer came; after a time-out it is done here, and a
    // late answer then finds nothing.
    pings_.erase(id);
    if (!answer->done) co_return Error::from(MakeError(Errc::timeout));
    if (answer->ec) co_return Error::from(answer->ec);
    co_return Clock::now() - start;
  }

  // Testing closed_ first lets a call after the end return at once, as Shutdown cancels closed_cv_
  // a single time.
  awaitable<void> DoWait() {
    while (!closed_) co_await WaitOn(closed_cv_);
  }

  // ---- stream operations, on the strand ----

  awaitable<size_t> DoRead(StreamStatePtr st, asio::mutable_buffer buf, error_code& ec) {
    ec = {};
    for (;;) {
      if (st->user_closed) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      // An empty buffer returns 0 without an error, even at the end of the stream, and does not
      // wait.
      if (buf.size() == 0) co_return 0;
      // Buffered bytes come before the state and the session's end: after 10 bytes and a FIN, one
      // read gives the 10 bytes and the next gives eof.
      if (st->buffered > 0) {
        size_t n = TakeBuffered(*st, buf);
        // Has to follow TakeBuffered, as the increment is worked out from what is still buffered.
        SendWindowUpdateIfDue(st);
        co_return n;
      }
      switch (st->state) {
        case State::Reset: ec = MakeError(Errc::connection_reset); co_return 0;
        case State::RemoteClose:
        case State::Closed: ec = asio::error::eof; co_return 0;
        default: break;
      }
      if (closed_) {
        ec = MakeError(Errc::session_shutdown);
        co_return 0;
      }
      co_await WaitOn(st->read_cv);
    }
  }

  awaitable<void> DoWrite(StreamStatePtr st, std::span<const asio::const_buffer> bufs, error_code& ec) {
    ec = {};
    size_t index = 0, offset = 0;
    auto remaining = [&] {
      size_t r = 0;
      for (size_t i = index; i < bufs.size(); ++i) r += bufs[i].size();
      return r - offset;
    };
    size_t left = remaining();
    // Sends one frame per round and waits until it is written, so a writer has at most one data
    // frame in the queue. State and session are tested anew each round, because both may change
    // while it is suspended.
    while (left > 0) {
      if (st->user_closed) {
        ec = asio::error::operation_aborted;
        co_return;
      }
      switch (st->state) {
        case State::Reset: ec = MakeError(Errc::connection_reset); co_return;
        case State::LocalClose:
        case State::Closed: ec = MakeError(Errc::stream_closed); co_return;
        default: break;
      }
      if (closed_) {
        ec = MakeError(Errc::session_shutdown);
        co_return;
      }
      // No credit: HandleStreamMessage cancels write_cv when the peer enlarges the window.
      if (st->send_window == 0) {
        co_await WaitOn(st->write_cv);
        continue;
      }
      // With a window of 262144 and 300000 bytes left, this round sends 262144; the other 37856
      // wait for a window update.
      size_t n = static_cast<size_t>(std::min<uint64_t>(st->send_window, left));
      std::vector<uint8_t> body(n);
      // Gathers from several buffers and goes on where the last round stopped. An empty buffer
      // copies nothing and just moves the index on.
      for (size_t copied = 0; copied < n;) {
        const auto& b = bufs[index];
        size_t k = std::min(b.size() - offset, n - copied);
        std::memcpy(body.data() + copied, static_cast<const uint8_t*>(b.data()) + offset, k);
        copied += k;
        offset += k;
        if (offset == b.size()) {
          ++index;
          offset = 0;
        }
      }
      uint16_t flags = SendFlags(*st);
      // Credit is taken before the wait, so another writer on the same stream cannot spend it
      // again.
      st->send_window -= n;
      auto w = std::make_shared<Waiter>(strand_any_);
      Queue(Header{.type = FrameType::Data, .flags = flags, .stream_id = st->id, .length = static_cast<uint32_t>(n)},
            std::move(body), w);
      error_code e = co_await AwaitSend(w);
      if (e) {
        // A frame dropped from the queue used no credit. One already handed to the connection may
        // have reached the peer, so its credit stays spent.
        if (w->dropped) st->send_window += n;
        ec = e;
        co_return;
      }
      left -= n;
    }
  }

  awaitable<void> DoShutdownWrite(StreamStatePtr st, error_code& ec) {
    ec = {};
    if (st->user_closed) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    if (st->state == State::Reset) {
      ec = MakeError(Errc::connection_reset);
      co_return;
    }
    if (closed_) {
      ec = MakeError(Errc::session_shutdown);
      co_return;
    }
    auto w = std::make_shared<Waiter>(strand_any_);
    // Calling it twice is no error. The queue keeps its order, so the FIN follows data queued
    // earlier.
    if (!SendFin(st, w)) co_return;  // already half-closed
    ec = co_await AwaitSend(w);
  }

  // Closing a handle: a FIN when everything received was read, a reset when
  // unread data is thrown away (as a socket does), nothing more when both
  // sides are done. Pending operations on the handle fail.
  void CloseStream(const StreamStatePtr& st) {
    if (st->user_closed) return;
    // Operations woken by Notify find this set and end with operation_aborted.
    st->user_closed = true;
    st->Notify();
    if (closed_) return;
    switch (st->state) {
      case State::Closed:
      case State::Reset: return;
      default: break;
    }
    if (st->buffered > 0) {
      SendReset(st);
      return;
    }
    // Nobody waits for this FIN; the close timer limits how long the peer may leave its side open.
    SendFin(st, nullptr);
  }

 private:
  Error SessionError() const { return Error::from(MakeError(Errc::session_shutdown)); }

  void Diag(std::string_view line) {
    if (config_.diagnostics) {
      config_.diagnostics(line);
      return;
    }
    std::string out = Now();
    out.append(line);
    out.push_back('\n');
    // write may take part of the line, so the rest is tried again; on an error the rest of the
    // line is given up.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  // ---- sending ----

  void Queue(const Header& h, std::vector<uint8_t> body, WaiterPtr w, bool ping_reply = false) {
    // Completing the waiter here lets AwaitSend return at once, so callers need no test of closed_
    // of their own.
    if (closed_) {
      if (w) w->Complete(MakeError(Errc::session_shutdown));
      return;
    }
    // The time-out runs from here, so the wait in the queue counts towards it.
    if (w) w->timer.expires_at(Clock::now() + config_.write_timeout);
    queue_.push_back(Outgoing{EncodeHeader(h), std::move(body), std::move(w), ping_reply});
    if (ping_reply) ++queued_ping_replies_;
    // Has no effect while SendLoop is busy writing; it looks at the queue again before it next
    // waits.
    send_cv_.cancel();
  }

  // Waits until the frame is written, the write time-out passes or the
  // session ends.
  awaitable<error_code> AwaitSend(WaiterPtr w) {
    while (!w->done) {
      bool expired = co_await WaitOn(w->timer);
      if (expired) {
        // The timer may expire just before Complete cancels it. The result is then already set and
        // must not become a time-out.
        if (w->done) break;
        // SendLoop skips a waiter that is done, so a frame not yet started stays unsent, and
        // DoWrite may take its credit back.
        if (!w->started) w->dropped = true;
        w->done = true;
        w->ec = MakeError(Errc::write_timeout);
        break;
      }
    }
    co_return w->ec;
  }

  // SYN on the first frame of a stream we open, ACK on the first frame of a
  // stream the peer opened.
  static uint16_t SendFlags(StreamState& st) {
    // Changes the state as it hands out the flag, so call it once for a frame that is then queued;
    // a second call gives 0.
    switch (st.state) {
      case State::Init: st.state = State::SYNSent; return kSYN;
      case State::SYNReceived: st.state = State::Established; return kACK;
      default: return 0;
    }
  }

  // Queues a window update when the stream still needs its SYN or ACK, or
  // when half of the window has been read since the last update. Returns
  // whether one was queued.
  bool QueueWindowUpdate(const StreamStatePtr& st, WaiterPtr w) {
    uint32_t max = config_.max_stream_window;
    // With a maximum of 262144, 200000 bytes received and 150000 of them read, buffered is 50000
    // and recv_window 62144. The increment is 150000, above half of the maximum, so it is sent.
    uint32_t delta = static_cast<uint32_t>((max - st->buffered) - st->recv_window);
    uint16_t flags = SendFlags(*st);
    // Giving up here loses no SYN or ACK: with flags 0, SendFlags left the state as it was.
    if (delta < max / 2 && flags == 0) return false;
    st->recv_window += delta;
    Queue(Header{.type = FrameType::WindowUpdate, .flags = flags, .stream_id = st->id, .length = delta}, {},
          std::move(w));
    return true;
  }

  void SendWindowUpdateIfDue(const StreamStatePtr& st) {
    if (closed_) return;
    switch (st->state) {
      case State::RemoteClose:
      case State::Closed:
      case State::Reset: return;  // the peer sends nothing more
      default: break;
    }
    QueueWindowUpdate(st, nullptr);
  }

  // Half-closes our side. Returns false when it was already closed.
  bool SendFin(const StreamStatePtr& st, WaiterPtr w) {
    switch (st->state) {
      case State::Init:
      case State::SYNSent:
      case State::SYNReceived:
      case State::Established: {
        // SendFlags must see the old state before LocalClose replaces it, so that an outstanding
        // SYN or ACK travels with the FIN: ACK with FIN is 6.
        uint16_t flags = SendFlags(*st) | kFIN;
        st->state = State::LocalClose;
        Queue(Header{.type = FrameType::WindowUpdate, .flags = flags, .stream_id = st->id}, {}, std::move(w));
        // We are done but the peer may go on sending; if its FIN does not come in time, the stream
        // is reset.
        StartCloseTimer(st);
        return true;
      }
      case State::RemoteClose: {
        uint16_t flags = SendFlags(*st) | kFIN;
        st->state = State::Closed;
        Queue(Header{.type = FrameType::WindowUpdate, .flags = flags, .stream_id = st->id}, {}, std::move(w));
        // Both sides are done, so the stream is forgotten at once. The queued frame holds its own
        // copy of the id.
        RemoveStream(st);
        return true;
      }
      default: return false;
    }
  }

  void SendReset(const StreamStatePtr& st) {
    Queue(Header{.type = FrameType::WindowUpdate, .flags = kRST, .stream_id = st->id}, {}, nullptr);
    st->state = State::Reset;
    // Frames the peer sent before it saw the reset will find no stream and are dropped. The handle
    // still holds the state, so buffered bytes stay readable.
    RemoveStream(st);
    st->Notify();
  }

  awaitable<void> SendLoop() {
    std::vector<Outgoing> batch;
    std::vector<asio::const_buffer> bufs;
    for (;;) {
      // Shutdown has already failed the queued frames, so the go-away is the one frame that may
      // still go out.
      if (closed_) {
        if (go_away_) co_await WriteGoAway();
        co_return;
      }
      if (queue_.empty()) {
        co_await WaitOn(send_cv_);
        continue;
      }
      batch.clear();
      bufs.clear();
      size_t bytes = 0;
      while (!queue_.empty() && batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
        Outgoing o = std::move(queue_.front());
        queue_.pop_front();
        if (o.ping_reply) --queued_ping_replies_;
        if (o.waiter) {
          // Its caller has been told of the time-out, so sending it now would contradict the
          // result.
          if (o.waiter->done) continue;  // timed out while queued
          o.waiter->started = true;
        }
        bytes += kHeaderSize + o.body.size();
        batch.push_back(std::move(o));
      }
      if (batch.empty()) continue;
      // Buffers are collected after the batch is complete: the headers lie inside its elements,
      // and a growing vector would move them.
      for (const auto& o : batch) {
        bufs.emplace_back(asio::buffer(o.header));
        if (!o.body.empty()) bufs.emplace_back(asio::buffer(o.body));
        // Kept in a member so that Shutdown can release these callers while the write hangs.
        if (o.waiter) writing_.push_back(o.waiter);
      }
      error_code ec;
      co_await conn_->Write(std::span<const asio::const_buffer>(bufs), ec);
      // Callers get session_shutdown, not the connection's own error; that one goes to Shutdown as
      // the cause.
      for (const auto& w : writing_) w->Complete(ec ? MakeError(Errc::session_shutdown) : error_code{});
      writing_.clear();
      if (ec) {
        if (!closed_) Diag("[ERR] yamux: Failed to write header: " + ec.message());
        Shutdown(ec);
        // With a go-away pending, Shutdown leaves closing to this loop, which ends here, so it has
        // to close the connection itself.
        conn_->Close();
        co_return;
      }
    }
  }

  // ---- receiving ----

  // Fills `dst` from the read-ahead buffer and the connection.
  awaitable<error_code> ReadFull(uint8_t* dst, size_t n) {
    while (n > 0) {
      // Frames still buffered when the session ends are not looked at.
      if (closed_) co_return asio::error::operation_aborted;
      if (rpos_ < rend_) {
        size_t k = std::min(n, rend_ - rpos_);
        std::memcpy(dst, rbuf_.data() + rpos_, k);
        rpos_ += k;
        dst += k;
        n -= k;
        continue;
      }
      error_code ec;
      // A large rest is read straight into `dst` and saves a copy. For 100000 bytes, direct reads
      // go on until fewer than 65536 are missing; those come through the buffer.
      if (n >= rbuf_.size()) {
        size_t k = co_await conn_->ReadSome(asio::buffer(dst, n), ec);
        dst += k;
        n -= k;
      } else {
        // The buffer is used up at this point and refills from the start. The read may bring more
        // than `n` bytes, and later calls take the surplus first.
        rpos_ = 0;
        rend_ = co_await conn_->ReadSome(asio::buffer(rbuf_), ec);
      }
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // A payload nobody wants must still be consumed, or the next header would be read from the
  // middle of it.
  awaitable<error_code> Discard(size_t n) {
    uint8_t scratch[4096];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      error_code ec = co_await ReadFull(scratch, k);
      if (ec) co_return ec;
      n -= k;
    }
    co_return error_code{};
  }

  awaitable<void> RecvLoop() {
    rbuf_.resize(kReadBufferSize);
    error_code err;
    for (;;) {
      std::array<uint8_t, kHeaderSize> raw;
      error_code ec = co_await ReadFull(raw.data(), raw.size());
      if (ec) {
        // The ordinary ways for a connection to end are not logged.
        if (!closed_ && ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted) {
          Diag("[ERR] yamux: Failed to read header: " + ec.message());
        }
        err = ec;
        break;
      }
      Result<Header> h = DecodeHeader(raw, config_.max_stream_window);
      if (!h.ok()) {
        // An oversized data frame is answered with a go-away and reported as an exceeded window;
        // the other header errors end the session without one.
        if (h.error().code() == MakeError(Errc::frame_too_large)) {
          Diag("[ERR] yamux: receive window exceeded (" + h.error().message() + ")");
          GoAway(GoAwayCode::ProtocolError);
          err = MakeError(Errc::recv_window_exceeded);
        } else {
          Diag("[ERR] yamux: " + h.error().message());
          err = h.error().code();
        }
        break;
      }
      error_code rc;
      if (h->type == FrameType::Data || h->type == FrameType::WindowUpdate) {
        rc = co_await HandleStreamMessage(*h);
      } else if (h->type == FrameType::Ping) {
        HandlePing(*h);
      } else {
        rc = HandleGoAway(*h);
      }
      // An error from a handler ends the whole session. Troubles of a single stream are dealt with
      // inside the handlers, which then return no error.
      if (rc) {
        err = rc;
        break;
      }
    }
    // An eof or error from the connection becomes the cause that DoAccept reports. If the session
    // was closed already, this does nothing.
    Shutdown(err);
  }

  awaitable<error_code> HandleStreamMessage(const Header& h) {
    // The SYN registers the stream, and the same frame then goes through the normal path below,
    // since it may also carry an increment or data.
    if (h.flags & kSYN) {
      error_code ec = IncomingStream(h.stream_id);
      // Here the code means that this one stream was refused, so the session goes on.
      if (ec == MakeError(Errc::connection_reset)) {
        // Refused: whatever data came with the SYN is dropped.
        if (h.type == FrameType::Data) co_return co_await Discard(h.length);
        co_return error_code{};
      }
      if (ec) co_return ec;
    }
    auto it = streams_.find(h.stream_id);
    // Expected after a reset or a close, when frames of the peer are still under way.
    if (it == streams_.end()) {
      if (h.type == FrameType::Data && h.length > 0) {
        Diag("[WARN] yamux: Discarding data for stream: " + std::to_string(h.stream_id));
        co_return co_await Discard(h.length);
      }
      Diag("[WARN] yamux: frame for missing stream: " + ToString(h));
      co_return error_code{};
    }
    // A copy of the pointer: ProcessFlags may erase the map entry, and so may others while this
    // coroutine is suspended.
    StreamStatePtr st = it->second;

    if (h.type == FrameType::WindowUpdate) {
      if (error_code ec = ProcessFlags(st, h.flags)) {
        GoAway(GoAwayCode::ProtocolError);
        co_return ec;
      }
      st->send_window += h.length;
      st->write_cv.cancel();
      co_return error_code{};
    }

    if (error_code ec = ProcessFlags(st, h.flags)) {
      GoAway(GoAwayCode::ProtocolError);
      co_return ec;
    }
    if (h.length == 0) co_return error_code{};
    // Tested before the payload is allocated, so the peer cannot make us hold more than the credit
    // it was given.
    if (h.length > st->recv_window) {
      Diag("[ERR] yamux: receive window exceeded (stream: " + std::to_string(st->id) +
           ", remain: " + std::to_string(st->recv_window) + ", recv: " + std::to_string(h.length) + ")");
      GoAway(GoAwayCode::ProtocolError);
      co_return MakeError(Errc::recv_window_exceeded);
    }
    if (st->user_closed || st->state == State::Reset) {
      // Nobody will read it: drop it and stop the sender.
      error_code ec = co_await Discard(h.length);
      if (ec) co_return ec;
      // Tested again, because the stream may have been reset while the payload was being
      // discarded.
      if (st->state != State::Reset) SendReset(st);
      co_return error_code{};
    }
    std::vector<uint8_t> data(h.length);
    error_code ec = co_await ReadFull(data.data(), data.size());
    if (ec) co_return ec;
    // Window and count change together with no suspension between them, which keeps their sum
    // within max_stream_window.
    st->recv_window -= h.length;
    st->buffered += h.length;
    st->chunks.push_back(std::move(data));
    st->read_cv.cancel();
    co_return error_code{};
  }

  error_code IncomingStream(uint32_t id) {
    // An id still in use breaks the protocol and ends the session, while a full backlog below
    // refuses just the new stream.
    if (streams_.count(id)) {
      Diag("[ERR] yamux: duplicate stream declared");
      GoAway(GoAwayCode::ProtocolError);
      return MakeError(Errc::duplicate_stream);
    }
    // Counts streams that DoAccept has not yet taken, not all open ones.
    if (accept_queue_.size() >= config_.accept_backlog) {
      Diag("[WARN] yamux: backlog exceeded, forcing connection reset");
      Queue(Header{.type = FrameType::WindowUpdate, .flags = kRST, .stream_id = id}, {}, nullptr);
      return MakeError(Errc::connection_reset);
    }
    auto st = std::make_shared<StreamState>(id, State::SYNReceived, strand_any_);
    streams_[id] = st;
    accept_queue_.push_back(std::move(st));
    accept_cv_.cancel();
    return {};
  }

  error_code ProcessFlags(const StreamStatePtr& st, uint16_t flags) {
    // The ACK is handled first, so a frame with ACK and FIN takes SYNSent to Established and then
    // to RemoteClose.
    if (flags & kACK) {
      if (st->state == State::SYNSent) st->state = State::Established;
      // Called in other states too: after an early half-close the ACK finds LocalClose, and the
      // slot must still be freed.
      Established(st);
    }
    if (flags & kFIN) {
      switch (st->state) {
        case State::SYNSent:
        case State::SYNReceived:
        case State::Established:
          st->state = State::RemoteClose;
          st->Notify();
          break;
        case State::LocalClose:
          st->state = State::Closed;
          RemoveStream(st);
          st->Notify();
          break;
        // For example a second FIN from the peer; the caller then sends a go-away and ends the
        // session.
        default:
          Diag("[ERR] yamux: unexpected FIN flag in state " + std::to_string(static_cast<int>(st->state)));
          return MakeError(Errc::unexpected_flag);
      }
    }
    if (flags & kRST) {
      st->state = State::Reset;
      RemoveStream(st);
      st->Notify();
    }
    return {};
  }

  void HandlePing(const Header& h) {
    if (h.flags & kSYN) {
      // A request over the limit gets no reply, but the session goes on.
      if (queued_ping_replies_ >= kMaxQueuedPingReplies) {
        Diag("[WARN] yamux: failed to send ping reply: too many queued");
        return;
      }
      Queue(Header{.type = FrameType::Ping, .flags = kACK, .stream_id = 0, .length = h.length}, {}, nullptr, true);
      return;
    }
    // An answer to a ping that has timed out finds no entry and is ignored.
    auto it = pings_.find(h.length);
    if (it != pings_.end()) {
      it->second->Complete({});
      pings_.erase(it);
    }
  }

  error_code HandleGoAway(const Header& h) {
    switch (static_cast<GoAwayCode>(h.length)) {
      // A normal go-away just makes DoOpen fail from now on; open streams continue. The other
      // codes return an error, which ends the session.
      case GoAwayCode::Normal: remote_go_away_ = true; return {};
      case GoAwayCode::ProtocolError:
        Diag("[ERR] yamux: received protocol error go away");
        return MakeError(Errc::protocol_error);
      case GoAwayCode::InternalError:
        Diag("[ERR] yamux: received internal error go away");
        return MakeError(Errc::remote_internal_error);
    }
    Diag("[ERR] yamux: received unexpected go away");
    return MakeError(Errc::unexpected_go_away);
  }

  // Tells the peer why the session is about to end; the send loop writes it
  // as the last frame before the connection is closed.
  void GoAway(GoAwayCode code) {
    if (closed_) return;
    // Merely stores the frame. The caller must then return an error so that RecvLoop calls
    // Shutdown, and it has to come first, as this does nothing once closed_ is set.
    go_away_ = EncodeHeader(Header{.type = FrameType::GoAway, .length = static_cast<uint32_t>(code)});
  }

  // ---- stream bookkeeping ----

  static size_t TakeBuffered(StreamState& st, asio::mutable_buffer buf) {
    size_t n = 0;
    auto* out = static_cast<uint8_t*>(buf.data());
    // One read may span chunks: with chunks of 100 and 50 bytes and room for 120, it takes 100 and
    // 20, leaving chunk_offset 20 and buffered 30.
    while (n < buf.size() && !st.chunks.empty()) {
      auto& front = st.chunks.front();
      size_t k = std::min(buf.size() - n, front.size() - st.chunk_offset);
      std::memcpy(out + n, front.data() + st.chunk_offset, k);
      n += k;
      st.chunk_offset += k;
      if (st.chunk_offset == front.size()) {
        st.chunks.pop_front();
        st.chunk_offset = 0;
      }
    }
    st.buffered -= n;
    return n;
  }

  void Established(const StreamStatePtr& st) {
    // Both the ACK and RemoveStream lead here, so the flag makes sure that a slot is given back
    // once. Streams the peer opened do not have it set.
    if (!st->inflight) return;
    st->inflight = false;
    --inflight_count_;
    st->open_timer.cancel();
    open_cv_.cancel();
  }

  void RemoveStream(const StreamStatePtr& st) {
    auto it = streams_.find(st->id);
    // The entry is compared too, since the peer may have used the id again for another stream.
    if (it != streams_.end() && it->second == st) streams_.erase(it);
    Established(st);
    st->close_timer.cancel();
  }

  void StartOpenTimer(const StreamStatePtr& st) {
    st->open_timer.expires_at(Clock::now() + config_.stream_open_timeout);
    // Weak pointers, because the stream owns the timer: a handler holding the stream would keep
    // both alive until the timer fired.
    std::weak_ptr<Core> weak = shared_from_this();
    std::weak_ptr<StreamState> weak_st = st;
    st->open_timer.async_wait([weak, weak_st](error_code ec) {
      auto self = weak.lock();
      auto st = weak_st.lock();
      // The ACK may arrive when the expiry is already on its way to the strand and can no longer
      // be cancelled, hence the look at inflight.
      if (ec || !self || !st || !st->inflight || self->closed_) return;
      self->Diag("[ERR] yamux: aborted stream open (stream: " + std::to_string(st->id) +
                 "): " + MakeError(Errc::timeout).message());
      // A peer that does not acknowledge in time costs the whole session, not just this stream.
      self->Shutdown(MakeError(Errc::stream_open_timeout));
    });
  }

  void StartCloseTimer(const StreamStatePtr& st) {
    st->close_timer.expires_at(Clock::now() + config_.stream_close_timeout);
    std::weak_ptr<Core> weak = shared_from_this();
    std::weak_ptr<StreamState> weak_st = st;
    st->close_timer.async_wait([weak, weak_st](error_code ec) {
      auto self = weak.lock();
      auto st = weak_st.lock();
      // The peer's FIN or a reset may have come just before the expiry ran, and then there is
      // nothing left to reset.
      if (ec || !self || !st || self->closed_ || st->state != State::LocalClose) return;
      self->SendReset(st);
    });
  }

  // ---- keep-alive and shutdown ----

  awaitable<void> KeepAliveLoop() {
    while (!closed_) {
      keepalive_timer_.expires_at(Clock::now() + config_.keep_alive_interval);
      bool expired = co_await WaitOn(keepalive_timer_);
      // Shutdown cancels this timer, and the loop condition then ends the coroutine.
      if (!expired || closed_) continue;
      // The next interval starts when the ping is over, so pings do not overlap. With a write
      // time-out of 10 s, one may take up to 20 s: 10 to be written and 10 to be answered.
      Result<Clock::duration> rtt = co_await DoPing();
      if (!rtt.ok() && !closed_) {
        Diag("[ERR] yamux: keepalive failed: " + rtt.error().message());
        Shutdown(MakeError(Errc::keepalive_timeout));
      }
    }
  }

  // Writes the go-away frame, then closes (within the write time-out that
  // Shutdown set).
  awaitable<void> WriteGoAway() {
    auto frame = *go_away_;
    error_code ec;
    co_await conn_->Write(asio::buffer(frame), ec);
    // The frame is out or has failed; either way the limit is no longer needed and the connection
    // is closed.
    close_limit_.cancel();
    conn_->Close();
  }

  void Shutdown(error_code cause) {
    // The first cause is kept. Later calls, such as the one at the end of RecvLoop, change
    // nothing.
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    shutdown_error_ = cause ? cause : MakeError(Errc::session_shutdown);
    if (go_away_) {
      // The send loop writes it, then closes. It may be stuck in an earlier
      // write to a peer that reads nothing: the connection is closed when
      // the write time-out has passed all the same.
      close_limit_.expires_at(Clock::now() + config_.write_timeout);
      close_limit_.async_wait([this, self = shared_from_this()](error_code ec) {
        if (!ec) conn_->Close();
      });
      send_cv_.cancel();
    } else {
      conn_->Close();
    }
    error_code gone = MakeError(Errc::session_shutdown);
    // Callers waiting for queued frames are released now and do not sit out the write time-out.
    for (auto& o : queue_) {
      if (o.waiter) o.waiter->Complete(gone);
    }
    queue_.clear();
    queued_ping_replies_ = 0;
    // Not cleared here: SendLoop may be inside the write and clears the list when it returns.
    for (auto& w : writing_) w->Complete(gone);
    for (auto& [id, w] : pings_) w->Complete(gone);
    pings_.clear();
    // Cancelling a timer queues the wake-ups and does not run them here, so no coroutine can
    // change the map during this loop. The states stay as they are, and DoRead still hands out
    // buffered bytes before it reports the shutdown.
    for (auto& [id, st] : streams_) {
      st->open_timer.cancel();
      st->close_timer.cancel();
      st->Notify();
    }
    streams_.clear();
    accept_queue_.clear();
    // close_limit_ is left out, as it still guards the write of the go-away frame.
    for (Timer* t : {&send_cv_, &accept_cv_, &open_cv_, &closed_cv_, &keepalive_timer_}) t->cancel();
  }

  StreamPtr conn_;
  Config config_;
  Strand strand_;
  asio::any_io_executor strand_any_;

  // For use on the strand; closed_flag_ is its counterpart for other threads and may be set a
  // little earlier.
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  error_code shutdown_error_;
  bool remote_go_away_ = false;
  // Set when the peer is to be told why the session ends; its presence makes Shutdown leave the
  // closing to SendLoop.
  std::optional<std::array<uint8_t, kHeaderSize>> go_away_;

  std::unordered_map<uint32_t, StreamStatePtr> streams_;
  std::deque<StreamStatePtr> accept_queue_;
  uint32_t next_id_ = 1;
  // The number of streams with inflight set, compared with accept_backlog in DoOpen.
  size_t inflight_count_ = 0;

  std::deque<Outgoing> queue_;
  std::vector<WaiterPtr> writing_;
  size_t queued_ping_replies_ = 0;

  std::unordered_map<uint32_t, WaiterPtr> pings_;
  uint32_t ping_id_ = 0;

  std::vector<uint8_t> rbuf_;
  // The bytes from rpos_ up to rend_ are read from the connection but not yet used.
  size_t rpos_ = 0, rend_ = 0;

  Timer send_cv_;
  Timer accept_cv_;
  Timer open_cv_;
  Timer closed_cv_;
  Timer keepalive_timer_;
  Timer close_limit_;  // closes the connection should the go-away frame not go out in time
  std::string remote_addr_;
};

namespace {

// A stream of the session as seen by its user.
class StreamHandle final : public kestro::Stream {
 public:
  StreamHandle(std::shared_ptr<Core> core, StreamStatePtr st) : core_(std::move(core)), st_(std::move(st)) {}
  ~StreamHandle() override { Close(); }

  asio::any_io_executor get_executor() override { return core_->executor(); }

  awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec) override {
    // The buffer and `ec` are used on the strand by reference, so the caller must keep them until
    // the read has ended.
    co_return co_await core_->OnStrand(core_->DoRead(st_, buf, ec));
  }

  awaitable<void> Write(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    co_await core_->OnStrand(core_->DoWrite(st_, bufs, ec));
  }

  awaitable<void> ShutdownWrite(error_code& ec) override {
    co_await core_->OnStrand(core_->DoShutdownWrite(st_, ec));
  }

  void Close() override {
    // Makes a second call harmless, such as the destructor's after an explicit Close.
    if (closed_) return;
    closed_ = true;
    // The lambda takes its own references, as the handle may be destroyed before the strand runs
    // it.
    core_->Post([core = core_, st = st_] { core->CloseStream(st); });
  }

  std::string RemoteAddr() const override { return core_->remote_addr(); }

 private:
  std::shared_ptr<Core> core_;
  StreamStatePtr st_;
  bool closed_ = false;
};

}  // namespace

}  // namespace detail

Session::Session(StreamPtr conn, Config config)
    : core_(std::make_shared<detail::Core>(std::move(conn), std::move(config))) {
  core_->Start();
}

// Needed to end the loops, which otherwise would keep Core and the connection alive without a
// Session.
Session::~Session() { Close(); }

awaitable<Result<StreamPtr>> Session::Open() {
  // Held by the coroutine itself, so Core survives if the Session is destroyed while this is
  // suspended.
  auto core = core_;
  auto st = co_await core->OnStrand(core->DoOpen());
  if (!st.ok()) co_return st.error();
  co_return StreamPtr(std::make_unique<detail::StreamHandle>(core, std::move(st.value())));
}

awaitable<Result<StreamPtr>> Session::Accept() {
  auto core = core_;
  auto st = co_await core->OnStrand(core->DoAccept());
  if (!st.ok()) co_return st.error();
  co_return StreamPtr(std::make_unique<detail::StreamHandle>(core, std::move(st.value())));
}

awaitable<Result<Clock::duration>> Session::Ping() {
  auto core = core_;
  co_return co_await core->OnStrand(core->DoPing());
}

void Session::Close() { core_->CloseFromOutside(); }

bool Session::IsClosed() const { return core_->IsClosed(); }

awaitable<void> Session::Wait() {
  auto core = core_;
  co_await core->OnStrand(core->DoWait());
}

// This is the strand: coroutines started on it use the streams without a switch of executor, but
// they share it with the session's loops and should not block.
asio::any_io_executor Session::get_executor() const { return core_->executor(); }

}  // namespace kestro::yamux
