// A per-thread cache for OpenSSL's record buffers.
//
// Connections release their record buffers when drained, so that an idle
// connection holds none. On a busy connection that means OpenSSL allocates
// and frees a read and a write buffer of about 16.5 KiB for every request,
// and allocations of that size take glibc's slow path (no thread cache,
// fast bins consolidated) each time. Installed, OpenSSL's allocations of
// that size are served from a few blocks of one size kept per thread.
#pragma once

#include <cstddef>

namespace kestro::tls {

// Routes OpenSSL's allocations through the cache. Works only before OpenSSL
// has allocated anything (the first thing in main); gives false otherwise,
// and OpenSSL keeps its own allocator.
bool InstallBufferCache();

// How many record-buffer allocations the calling thread's cache has served
// (for tests).
size_t BufferCacheHits();

}  // namespace kestro::tls
