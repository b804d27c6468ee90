// Streams over plain sockets: TCP and Unix-domain.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/asio/stream.h"

namespace kestro {

StreamPtr MakeTcpStream(asio::ip::tcp::socket socket);
StreamPtr MakeUnixStream(asio::local::stream_protocol::socket socket);

// "ip:port" as peers print it: IPv6 in brackets, an IPv4-mapped IPv6
// address as its dotted IPv4 form.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace kestro
