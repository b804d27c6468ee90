#include "platform/tls/buffer_cache.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

namespace kestro::tls {

namespace {

// Record buffers are 16 KiB of plaintext plus headers, MAC or tag and
// alignment room (16,584 bytes for writing, 16,712 for reading ahead); every
// request in that range gets one block of kBlock bytes, so that any cached
// block fits any of them.
constexpr size_t kMin = 16 * 1024 + 1;
constexpr size_t kBlock = 17 * 1024;
constexpr int kKeep = 8;  // blocks kept per thread: at most 136 KiB

size_t block_usable = 0;  // malloc_usable_size of a kBlock allocation

struct Cache {
  void* blocks[kKeep];
  int n = 0;
  size_t hits = 0;
  ~Cache();
};

// Trivially destructible, so still readable while the thread's other
// objects are destroyed: OpenSSL frees its per-thread state after the
// cache is gone, and those frees go straight to free().
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
  cache_gone = true;
  while (n > 0) std::free(blocks[--n]);
}

void* Alloc(size_t n, const char*, int) {
  if (n == 0) return nullptr;  // as OpenSSL's own allocator answers
  if (n >= kMin && n <= kBlock) {
    if (!cache_gone && cache.n > 0) {
      ++cache.hits;
      return cache.blocks[--cache.n];
    }
    return std::malloc(kBlock);
  }
  return std::malloc(n);
}

void Free(void* p, const char*, int) {
  if (p == nullptr) return;
  // A block of exactly the cached size, whoever asked for it, is as good
  // as one from the cache.
  if (!cache_gone && cache.n < kKeep && malloc_usable_size(p) == block_usable) {
    cache.blocks[cache.n++] = p;
    return;
  }
  std::free(p);
}

void* Realloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return Alloc(n, file, line);
  if (n == 0) {
    Free(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

}  // namespace

bool InstallBufferCache() {
  void* probe = std::malloc(kBlock);
  if (probe == nullptr) return false;
  block_usable = malloc_usable_size(probe);
  std::free(probe);
  return CRYPTO_set_mem_functions(Alloc, Realloc, Free) == 1;
}

size_t BufferCacheHits() { return cache_gone ? 0 : cache.hits; }

}  // namespace kestro::tls
