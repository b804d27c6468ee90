// Asio is compiled once here (separate compilation); every other file
// includes only the headers it needs.
#include <boost/asio/impl/src.hpp>

#include "platform/asio/launch.h"

namespace kestro {

void Launch(const boost::asio::any_io_executor& ex, Detached body) {
  boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>(std::move(body), ex, {}, {}).launch();
}

}  // namespace kestro
