// The per-thread cache behind operator new, linked into this test as into
// the daemon: freed blocks come back for requests they can hold, whatever
// size the delete was told; what a thread keeps is bounded; big blocks are
// not kept; blocks freed on another thread, and a thread that ends with
// blocks kept, lose nothing (the leak checker of the sanitizer build sees
// the rest).
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc/new_cache.h"

namespace kestro::alloc {
namespace {

TEST(NewCache, AFreedBlockServesRequestsOfItsSize) {
  void* p = ::operator new(100);
  ::operator delete(p);
  size_t hits = NewCacheThreadStats().hits;
  // 97 to 112 bytes share the block's class; 113 does not fit it.
  void* q = ::operator new(112);
  EXPECT_EQ(q, p);
  EXPECT_EQ(NewCacheThreadStats().hits, hits + 1);
  ::operator delete(q, 112);
  void* r = ::operator new(113);
  EXPECT_NE(r, p);
  void* s = ::operator new(97);
  EXPECT_EQ(s, p);
  ::operator delete(r);
  ::operator delete(s);

  // A sized delete that names a smaller size than the block holds still
  // files it by what it holds: the next request of the full size fits.
  void* t = ::operator new(1000);
  ::operator delete(t, 8);
  void* u = ::operator new(1000);
  EXPECT_EQ(u, t);
  static_cast<char*>(u)[999] = 1;
  ::operator delete(u);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they stop at such a malloc
  // A request too big for any block fails instead of wrapping around to a
  // small one.
  volatile size_t huge = SIZE_MAX - 4;
  EXPECT_THROW(static_cast<void>(::operator new(huge)), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
#endif
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(NewCache, BlockSizesComeFromMallocsHeaderAsMallocGivesThem) {
  // With glibc's malloc the header is read directly; every size class and
  // a mapped block give what malloc_usable_size gives.
  ASSERT_TRUE(NewCacheReadsHeaders());
  for (size_t n = 1; n <= kMaxSize; n += 7) {
    void* p = ::operator new(n);
    ::operator delete(p);  // kept by its class: the next request of n gets it back
    void* q = ::operator new(n);
    EXPECT_EQ(q, p) << n;
    ::operator delete(q);
  }
}
#endif

TEST(NewCache, WhatAThreadKeepsIsBounded) {
  std::thread([] {
    std::vector<void*> blocks;
    const int over = static_cast<int>(kMaxPerSize) + 88;  // more of a size than is kept
    blocks.reserve(5000);
    bool aligned = true;
    auto take = [&](int n, size_t size) {
      for (int i = 0; i < n; ++i) {
        blocks.push_back(::operator new(size));
        aligned = aligned && reinterpret_cast<uintptr_t>(blocks.back()) % alignof(std::max_align_t) == 0;
      }
    };
    auto give_back = [&] {
      for (void* p : blocks) ::operator delete(p);
      blocks.clear();
    };
    // Nothing else allocates between the figures taken here. The small
    // blocks come first: carved from blocks that malloc got back (those
    // past the bound), some would be a class larger than asked for.
    size_t before = NewCacheThreadStats().cached_bytes;
    take(over, 48);
    give_back();
    size_t after_small = NewCacheThreadStats().cached_bytes;
    take(over, 1024);
    give_back();
    size_t after_kib = NewCacheThreadStats().cached_bytes;
    take(10, 64 * 1024);
    give_back();
    size_t after_big = NewCacheThreadStats().cached_bytes;
    take(5000, 1500);
    give_back();
    size_t after_many = NewCacheThreadStats().cached_bytes;

    EXPECT_TRUE(aligned);
    EXPECT_EQ(after_small - before, kMaxPerSize * 48);  // at most kMaxPerSize of a size
    EXPECT_EQ(after_kib - after_small, kMaxPerSize * 1024);
    EXPECT_EQ(after_big, after_kib);  // big blocks are never kept
    EXPECT_LE(after_many, kMaxBytes);   // nor more than kMaxBytes in all
    EXPECT_GT(after_many, after_big);
  }).join();
}

TEST(NewCache, ObjectsPassedBetweenThreadsStayWhole) {
  // Strings and vectors made on one thread and destroyed on another, on
  // four threads at once, each checking every object it receives.
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::vector<std::vector<std::string>>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        std::vector<std::string> v;
        size_t n = rng() % 8;
        for (size_t k = 0; k < n; ++k) v.emplace_back(rng() % 1500 + 1, static_cast<char>('a' + (i + k) % 26));
        made[t].push_back(std::move(v));
      }
    });
  }
  for (auto& th : makers) th.join();
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&, t] {
      auto& mine = made[(t + 1) % kThreads];
      for (size_t i = 0; i < mine.size(); ++i) {
        for (size_t k = 0; k < mine[i].size(); ++k) {
          const std::string& s = mine[i][k];
          ASSERT_EQ(s.find_first_not_of(static_cast<char>('a' + (i + k) % 26)), std::string::npos);
        }
        // Freed here, reused by the next allocations on this thread.
        std::vector<std::string>().swap(mine[i]);
        std::string fresh(i % 1500 + 1, 'z');
        ASSERT_EQ(fresh.back(), 'z');
      }
    });
  }
  for (auto& th : takers) th.join();
}

}  // namespace
}  // namespace kestro::alloc
