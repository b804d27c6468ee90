#include "platform/alloc/new_cache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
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
      void* next = *static_cast<void**>(p);
      cache.head[c] = next;
      // The next allocation of this class reads the link in `next`: with
      // hundreds of requests in flight its line is often out of the cache
      // by then, so it is asked for now (a prefetch of null does nothing).
      __builtin_prefetch(next);
      --cache.count[c];
      cache.bytes -= c * kGrain;
      ++cache.hits;
      return p;
    }
    return std::malloc(c * kGrain);
  }
  return std::malloc(n);
}

// A block's usable size from glibc's chunk header: the word before the
// block holds the chunk's size, its three low bits flags (2: a mapped
// chunk); a block in use holds the chunk less that word (less two words
// for a mapped chunk). malloc_usable_size gives the same, but reads the
// next chunk's header first to see that this one is in use: a second cache
// line for every delete, a cold one when hundreds of requests are in
// flight. The layout is checked against malloc_usable_size once, when the
// program starts; until then, or should it differ, that is asked instead.
inline size_t HeaderUsableSize(void* p) noexcept {
  const size_t word = static_cast<const size_t*>(p)[-1];
  const size_t chunk = word & ~size_t{7};
  return (word & 2) != 0 ? chunk - 2 * sizeof(size_t) : chunk - sizeof(size_t);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRO_FOREIGN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_FOREIGN_MALLOC 1
#endif

bool HeaderMatchesMalloc() noexcept {
#ifdef KESTRO_FOREIGN_MALLOC
  // A sanitizer's malloc has headers of its own, and reading before a
  // block is an error to it.
  return false;
#endif
  for (size_t n : {size_t{1}, size_t{24}, size_t{100}, size_t{1000}, size_t{2048}, size_t{5000}, size_t{1} << 20}) {
    void* p = std::malloc(n);
    if (p == nullptr) return false;
    const bool same = HeaderUsableSize(p) == malloc_usable_size(p);
    std::free(p);
    if (!same) return false;
  }
  return true;
}

// False (zero) until this file's static objects are made: a delete before
// that asks malloc.
const bool header_known = HeaderMatchesMalloc();

inline size_t UsableSize(void* p) noexcept { return header_known ? HeaderUsableSize(p) : malloc_usable_size(p); }

inline void Release(void* p) noexcept {
  if (p == nullptr) return;
  // The block's own size decides its list, not what the caller says it
  // asked for: a block holds at least c * kGrain bytes when kept as class c.
  size_t c = UsableSize(p) / kGrain;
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

bool NewCacheReadsHeaders() { return header_known; }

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
