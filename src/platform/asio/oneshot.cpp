#include "platform/asio/oneshot.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace kestro {

// Nothing is ever sent on the channel: closing it is the signal. A closed
// channel completes every pending and every later receive at once, and the
// channel does its own locking, so raising and waiting may happen on any
// threads.
struct OneShot::Impl {
  Impl() : channel(asio::system_executor()) {}
  asio::experimental::concurrent_channel<void(error_code)> channel;
  std::atomic<bool> raised{false};
};

OneShot::OneShot() : impl_(std::make_unique<Impl>()) {}

OneShot::~OneShot() = default;

void OneShot::Raise() {
  if (impl_->raised.exchange(true)) return;
  impl_->channel.close();
}

bool OneShot::IsRaised() const { return impl_->raised.load(); }

awaitable<void> OneShot::Wait() {
  if (IsRaised()) co_return;
  error_code ec;
  co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<bool> OneShot::WaitFor(std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (IsRaised()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || Wait());
  co_return IsRaised();
}

}  // namespace kestro
