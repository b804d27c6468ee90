// Byte blocks of a few fixed sizes, recycled per thread. Request and
// response heads are read into them and body bytes are copied through them:
// taking one is a vector pop, and its bytes are left uninitialised.
#pragma once

#include <cstddef>

namespace kestro {

class Block {
 public:
  // Sizes kept in the per-thread caches; any other size is a plain
  // allocation.
  static constexpr size_t kSmall = 16 * 1024;
  static constexpr size_t kLarge = 64 * 1024;

  // The block to copy a body through: a small one when the body's length
  // is known and fits (most answers), so that many copies in flight do not
  // each hold a large one. `length` < 0: unknown.
  static size_t ForBody(long long length) {
    return length >= 0 && length <= static_cast<long long>(kSmall) ? kSmall : kLarge;
  }

  Block() = default;
  explicit Block(size_t size);
  Block(Block&& o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      n_ = o.n_;
      o.p_ = nullptr;
      o.n_ = 0;
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { reset(); }

  char* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // Gives the memory back (to this thread's cache when it has room).
  void reset();

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace kestro
