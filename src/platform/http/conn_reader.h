// A read buffer in front of a Stream, shared by the HTTP/1.1 server and
// client: heads are parsed from the buffer, bodies drain it first and then
// read the stream directly.
#pragma once

#include <string>
#include <string_view>

#include "platform/asio/stream.h"

namespace kestro::http {

class ConnReader {
 public:
  explicit ConnReader(Stream& s, std::string prefetched = {}) : s_(&s), buf_(std::move(prefetched)) {}

  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  void consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }
  // Moves the unread bytes out (for a connection handed over).
  std::string take() {
    std::string out = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return out;
  }

  // Reads more bytes from the stream into the buffer (at least one, unless
  // an error or end of stream is reported).
  awaitable<size_t> Fill(error_code& ec, size_t chunk = 16 * 1024) {
    if (pos_ == buf_.size() && s_->CanWaitReadable()) {
      // Nothing buffered: wait for bytes without holding a buffer, so that
      // idle connections cost little memory.
      std::string().swap(buf_);
      pos_ = 0;
      co_await s_->WaitReadable(ec);
      if (ec) co_return 0;
    }
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 0 && pos_ > buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + chunk);
    size_t n = co_await s_->ReadSome(asio::buffer(buf_.data() + old, chunk), ec);
    buf_.resize(old + n);
    co_return n;
  }

  // Reads into `out`: buffered bytes first, then straight from the stream.
  awaitable<size_t> ReadSome(asio::mutable_buffer out, error_code& ec) {
    ec = {};
    if (pos_ < buf_.size()) {
      size_t n = std::min(out.size(), buf_.size() - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      consume(n);
      co_return n;
    }
    co_return co_await s_->ReadSome(out, ec);
  }

  // Frees the buffer's memory when nothing is buffered (idle connections).
  void Shrink() {
    if (pos_ == buf_.size()) {
      std::string().swap(buf_);
      pos_ = 0;
    }
  }

  Stream& stream() { return *s_; }

 private:
  Stream* s_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace kestro::http
