#include "platform/base/block.h"

#include <vector>

namespace kestro {

namespace {

// Blocks are returned to the cache of whichever thread frees them; a cache
// keeps at most kKeep blocks of each size (under 2 MiB per thread), so a
// burst does not pin its peak memory.
struct Cache {
  static constexpr size_t kKeep = 24;
  std::vector<char*> small, large;
  Cache() {
    small.reserve(kKeep);
    large.reserve(kKeep);
  }
  ~Cache() {
    for (char* p : small) delete[] p;
    for (char* p : large) delete[] p;
  }
  std::vector<char*>* For(size_t n) {
    if (n == Block::kSmall) return &small;
    if (n == Block::kLarge) return &large;
    return nullptr;
  }
};

// Set once the thread's cache is gone (blocks freed by other thread-local
// objects' destructors after it are plain deletes).
thread_local bool cache_gone = false;

struct Guarded : Cache {
  ~Guarded() { cache_gone = true; }
};

Cache* ThreadCache() {
  if (cache_gone) return nullptr;
  thread_local Guarded c;
  return &c;
}

}  // namespace

Block::Block(size_t size) : n_(size) {
  if (size == 0) return;
  Cache* c = ThreadCache();
  if (auto* v = c ? c->For(size) : nullptr; v && !v->empty()) {
    p_ = v->back();
    v->pop_back();
    return;
  }
  p_ = new char[size];
}

void Block::reset() {
  if (!p_) return;
  Cache* c = ThreadCache();
  auto* v = c ? c->For(n_) : nullptr;
  if (v && v->size() < Cache::kKeep) {
    v->push_back(p_);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  n_ = 0;
}

}  // namespace kestro
