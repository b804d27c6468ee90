// A small pool for work that may block (fsync, /proc reads, key
// generation), so that event loops never wait on it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <type_traits>

#include "platform/asio/stream.h"

namespace kestro {

asio::thread_pool& BlockingPool();

// Runs f on the blocking pool and resumes the caller on its own executor
// with f's result.
template <class F>
auto RunBlocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The lambda is named on purpose: g++ 12 destroys the captures of a lambda
  // temporary inside a co_await expression twice.
  auto body = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
  co_return co_await asio::co_spawn(BlockingPool(), std::move(body), asio::use_awaitable);
}

// Posts fire-and-forget work to the blocking pool.
void PostBlocking(std::function<void()> f);

}  // namespace kestro
