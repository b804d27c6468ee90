// A read buffer in front of a Stream, shared by the HTTP/1.1 server and
// client: heads are parsed from the buffer, bodies drain it first and then
// read the stream directly.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/asio/stream.h"
#include "platform/base/block.h"

namespace kestro::http {

class ConnReader {
 public:
  explicit ConnReader(Stream& s, std::string_view prefetched = {}) : s_(&s) {
    if (!prefetched.empty()) {
      Reserve(prefetched.size());
      std::memcpy(buf_.data(), prefetched.data(), prefetched.size());
      end_ = prefetched.size();
    }
  }

  std::string_view buffered() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  void consume(size_t n) {
    pos_ += n;
    if (pos_ == end_) pos_ = end_ = 0;
  }
  // Moves the unread bytes out (for a connection handed over).
  std::string take() {
    std::string out(buffered());
    pos_ = end_ = 0;
    return out;
  }

  // Reads more bytes from the stream into the buffer (at most `chunk`, at
  // least one unless an error or end of stream is reported). The buffer is
  // held while the read waits: for a connection in the middle of a message.
  awaitable<size_t> Fill(error_code& ec, size_t chunk = 16 * 1024) {
    size_t n = co_await s_->ReadSome(FillBuffer(chunk), ec);
    Filled(n);
    co_return n;
  }
  // Fill in two steps, for the loops that read every message's head: the
  // room to read into (`chunk` bytes), then the count read into it.
  // Awaiting the stream's read directly spares a coroutine frame a read:
  //   rd.Filled(co_await rd.stream().ReadSome(rd.FillBuffer(), ec));
  asio::mutable_buffer FillBuffer(size_t chunk = 16 * 1024) {
    Reserve(chunk);
    return asio::buffer(buf_.data() + end_, chunk);
  }
  void Filled(size_t n) { end_ += n; }

  // For a connection between messages, before Fill: with nothing buffered
  // it frees the buffer and waits for bytes without one, so that idle
  // connections cost little memory. Not a coroutine: the stream's wait is
  // handed back as it is, and an idle connection holds no frame of this.
  awaitable<void> WaitIdle(error_code& ec) {
    ec = {};
    if (pos_ != end_ || !s_->CanWaitReadable()) return Ready();
    Shrink();
    return s_->WaitReadable(ec);
  }

  // Reads into `out`: buffered bytes first, then straight from the stream.
  awaitable<size_t> ReadSome(asio::mutable_buffer out, error_code& ec) {
    ec = {};
    if (pos_ < end_) {
      size_t n = std::min(out.size(), end_ - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      consume(n);
      co_return n;
    }
    co_return co_await s_->ReadSome(out, ec);
  }

  // Frees the buffer's memory when nothing is buffered (idle connections).
  void Shrink() {
    if (pos_ == end_) {
      buf_.reset();
      pos_ = end_ = 0;
    }
  }

  Stream& stream() { return *s_; }

 private:
  // Makes room for `more` bytes after the buffered ones, moving them to the
  // front or into a larger buffer when needed.
  void Reserve(size_t more) {
    size_t have = end_ - pos_;
    if (pos_ > 0 && (have == 0 || buf_.size() - end_ < more)) {
      if (have > 0) std::memmove(buf_.data(), buf_.data() + pos_, have);
      pos_ = 0;
      end_ = have;
    }
    if (buf_.size() - end_ >= more) return;
    size_t want = std::max(have + more, buf_.size() * 2);
    if (want <= Block::kSmall) want = Block::kSmall;
    Block bigger(want);
    if (have > 0) std::memcpy(bigger.data(), buf_.data(), have);
    buf_ = std::move(bigger);
  }

  Stream* s_;
  Block buf_;
  size_t pos_ = 0;  // first unread byte
  size_t end_ = 0;  // end of the buffered bytes
};

}  // namespace kestro::http
