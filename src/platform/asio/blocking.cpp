#include "platform/asio/blocking.h"

#include <boost/asio/post.hpp>

namespace kestro {

asio::thread_pool& BlockingPool() {
  // Never destroyed: work may still be queued while the process exits.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

void PostBlocking(std::function<void()> f) { asio::post(BlockingPool(), std::move(f)); }

}  // namespace kestro
