#include "platform/tls/buffer_cache.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kestro::tls {

namespace {

// A record buffer is 16 KiB of plaintext plus headers, tag and alignment
// room (16,584 bytes for writing, 16,712 for reading ahead); the handshake's
// message buffer is 21,848 bytes. One slot size serves all three.
constexpr size_t kMin = kBufferMin;
constexpr size_t kSlot = kBufferSlot;
// Address space only: a slot's pages are committed when it is first
// handed out. 16,384 slots are more than 5,000 handshakes in flight;
// beyond that, plain malloc.
constexpr size_t kSlots = 16384;

char* region = nullptr;  // set once, before any allocation

// Plain arrays and counts: usable from any thread at any time, even while
// the process's static objects are being destroyed.
std::mutex slots_mu;
uint32_t free_slots[kSlots];  // indexes of freed slots, free_count of them
size_t free_count = 0;
uint32_t next_slot = 0;  // slots never handed out start here

bool InRegion(const void* p) {
  auto* c = static_cast<const char*>(p);
  return region != nullptr && c >= region && c < region + kSlot * kSlots;
}

void* TakeSlot() {
  std::lock_guard lk(slots_mu);
  if (free_count > 0) return region + size_t{free_slots[--free_count]} * kSlot;
  if (next_slot == kSlots) return nullptr;
  // The range is reserved without access, so that only slots in use count
  // against the system's commit limit; a slot is opened once, when first
  // handed out, and stays open.
  char* p = region + size_t{next_slot} * kSlot;
  if (::mprotect(p, kSlot, PROT_READ | PROT_WRITE) != 0) return nullptr;
  ++next_slot;
  return p;
}

// The slot's pages go back to the system; its next user finds them zeroed.
void GiveSlot(void* p) {
  ::madvise(p, kSlot, MADV_DONTNEED);
  auto i = static_cast<uint32_t>((static_cast<char*>(p) - region) / kSlot);
  std::lock_guard lk(slots_mu);
  free_slots[free_count++] = i;
}

struct Cache {
  void* slots[kBuffersKept];
  int n = 0;
  size_t hits = 0;
  ~Cache();
};

// Trivially destructible, so still readable while the thread's other
// objects are destroyed: OpenSSL frees its per-thread state after the
// cache is gone, and those frees go straight to the shared list.
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
  cache_gone = true;
  while (n > 0) GiveSlot(slots[--n]);
}

void* Alloc(size_t n, const char*, int) {
  if (n == 0) return nullptr;  // as OpenSSL's own allocator answers
  if (n >= kMin && n <= kSlot) {
    if (!cache_gone && cache.n > 0) {
      ++cache.hits;
      return cache.slots[--cache.n];
    }
    if (void* p = TakeSlot()) return p;
  }
  return std::malloc(n);
}

void Free(void* p, const char*, int) {
  if (!InRegion(p)) {
    std::free(p);
    return;
  }
  if (!cache_gone && cache.n < kBuffersKept) {
    cache.slots[cache.n++] = p;
    return;
  }
  GiveSlot(p);
}

void* Realloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return Alloc(n, file, line);
  if (n == 0) {
    Free(p, file, line);
    return nullptr;
  }
  if (!InRegion(p)) return std::realloc(p, n);
  if (n <= kSlot) return p;  // the slot already holds n bytes
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, kSlot);
  Free(p, file, line);
  return q;
}

}  // namespace

bool InstallBufferCache() {
  if (region == nullptr) {
    void* r = ::mmap(nullptr, kSlot * kSlots, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Without the range, every allocation is plain malloc.
    if (r != MAP_FAILED) region = static_cast<char*>(r);
  }
  return CRYPTO_set_mem_functions(Alloc, Realloc, Free) == 1;
}

size_t BufferCacheHits() { return cache_gone ? 0 : cache.hits; }

}  // namespace kestro::tls
