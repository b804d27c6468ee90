// Where OpenSSL's large buffers live: its record buffers and the buffer of
// the handshake's messages.
//
// Connections release their record buffers when drained, so that an idle
// connection holds none. On a busy connection that means OpenSSL allocates
// and frees a read and a write buffer of about 16.5 KiB for every request,
// and allocations of that size take glibc's slow path (no thread cache,
// fast bins consolidated) each time. After a burst of handshakes, the
// same buffers freed into the heap are filled with the small, lasting
// objects of the next connections and can never be given back.
//
// Installed, OpenSSL's allocations of that size come from slots of one size
// in an address range reserved for them: a few freed slots are kept per
// thread for the next request, and the pages of any other freed slot go
// back to the system at once.
#pragma once

#include <cstddef>

namespace kestro::tls {

// Routes OpenSSL's allocations through the cache. Works only before OpenSSL
// has allocated anything (the first thing in main); gives false otherwise,
// and OpenSSL keeps its own allocator.
bool InstallBufferCache();

// Sizes served from slots, and how many freed slots a thread keeps.
inline constexpr size_t kBufferMin = 16 * 1024 + 1;
inline constexpr size_t kBufferSlot = 24 * 1024;
inline constexpr int kBuffersKept = 12;

// How many allocations the calling thread's kept slots have served (for
// tests).
size_t BufferCacheHits();

}  // namespace kestro::tls
