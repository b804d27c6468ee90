// Starting a coroutine of its own that nobody waits for, with less than
// co_spawn does: no work guards (the coroutine's own pending operations keep
// its loop running), no dispatch to get onto the executor (the caller is on
// it already), no completion handler. HTTP/2 starts one per request, where
// co_spawn's extras were a noticeable share of the work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestro {

// The bottom frame of such a coroutine: a coroutine function returning
// Detached. Its body must catch what it may throw: nothing is there to take
// an exception.
using Detached = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;

// Runs `body` on the calling thread up to its first wait; from then on it
// runs on `ex`, which must be the executor the caller runs on.
void Launch(const boost::asio::any_io_executor& ex, Detached body);

}  // namespace kestro
