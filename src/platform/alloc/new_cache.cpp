#include "platform/alloc/new_cache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace kestro::alloc {

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kClasses = kMaxSize / kGrain;

// Trivially constructed and destroyed, so that every access is a plain
// thread-local load (no guard, no wrapper call); the lists are emptied by
// Reaper when the thread ends.
struct Cache {
  void* head[kClasses + 1];
  uint16_t count[kClasses + 1];
  size_t bytes;
  size_t hits;
  bool reaper_set;
  bool gone;  // the thread is ending: no more caching
};
constinit thread_local Cache cache{};

struct Reaper {
  ~Reaper() {
    cache.gone = true;
    for (size_t c = 1; c <= kClasses; ++c) {
      while (void* p = cache.head[c]) {
        cache.head[c] = *static_cast<void**>(p);
        std::free(p);
      }
      cache.count[c] = 0;
    }
    cache.bytes = 0;
  }
};
thread_local Reaper reaper;

// The class of a request of n bytes, up to kMaxSize: blocks of class c hold
// c * kGrain.
inline size_t ClassFor(size_t n) { return n == 0 ? 1 : (n + kGrain - 1) / kGrain; }

inline void* Allocate(size_t n) noexcept {
  if (n <= kMaxSize) {
    size_t c = ClassFor(n);
    if (void* p = cache.head[c]) {
      cache.head[c] = *static_cast<void**>(p);
      --cache.count[c];
      cache.bytes -= c * kGrain;
      ++cache.hits;
      return p;
    }
    return std::malloc(c * kGrain);
  }
  return std::malloc(n);
}

inline void Release(void* p) noexcept {
  if (p == nullptr) return;
  // The block's own size decides its list, not what the caller says it
  // asked for: a block holds at least c * kGrain bytes when kept as class c.
  size_t c = malloc_usable_size(p) / kGrain;
  if (c == 0 || c > kClasses || cache.gone || cache.count[c] >= kMaxPerSize ||
      cache.bytes + c * kGrain > kMaxBytes) {
    std::free(p);
    return;
  }
  if (!cache.reaper_set) {
    cache.reaper_set = true;
    static_cast<void>(&reaper);  // its destructor now runs at thread exit
  }
  *static_cast<void**>(p) = cache.head[c];
  cache.head[c] = p;
  ++cache.count[c];
  cache.bytes += c * kGrain;
}

inline void* AllocateOrThrow(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

NewCacheStats NewCacheThreadStats() { return {cache.hits, cache.bytes}; }

}  // namespace kestro::alloc

void* operator new(size_t n) { return kestro::alloc::AllocateOrThrow(n); }
void* operator new[](size_t n) { return kestro::alloc::AllocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return kestro::alloc::Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return kestro::alloc::Allocate(n); }
void operator delete(void* p) noexcept { kestro::alloc::Release(p); }
void operator delete[](void* p) noexcept { kestro::alloc::Release(p); }
void operator delete(void* p, size_t) noexcept { kestro::alloc::Release(p); }
void operator delete[](void* p, size_t) noexcept { kestro::alloc::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kestro::alloc::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kestro::alloc::Release(p); }
