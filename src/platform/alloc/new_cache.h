// A per-thread cache in front of malloc for the global operator new.
//
// A proxy allocates and frees the same few dozen small objects for every
// request (header strings and fields, coroutine frames, stream state). With
// hundreds of requests in flight on a thread, glibc's own per-thread cache
// (seven blocks per size) runs dry and overflows all the time, and both
// ends take malloc's slow path. Linked into the executable, operator new
// and delete keep freed blocks of up to kMaxSize bytes on per-thread lists
// by size, up to kMaxBytes per thread; everything else is malloc and free.
// Blocks always come from malloc, so free() stays right for any of them.
#pragma once

#include <cstddef>

namespace kestro::alloc {

inline constexpr size_t kMaxSize = 2048;          // largest block kept
inline constexpr size_t kMaxBytes = 4 * 1024 * 1024;  // kept per thread
inline constexpr size_t kMaxPerSize = 2048;       // kept per size

struct NewCacheStats {
  size_t hits = 0;          // allocations served from the calling thread's lists
  size_t cached_bytes = 0;  // bytes now kept by the calling thread
};

// The calling thread's figures (for tests).
NewCacheStats NewCacheThreadStats();

// Whether a delete finds the block's size in malloc's header itself rather
// than asking malloc (for tests: true with glibc's malloc).
bool NewCacheReadsHeaders();

}  // namespace kestro::alloc
