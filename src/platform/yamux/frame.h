// The yamux wire format: every frame starts with a 12-byte big-endian header
// (version, type, flags, stream id, length). Data frames carry `length`
// payload bytes; for a window update the length is the window increment, for
// a ping the opaque ping id, for a go-away the reason code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

#include "platform/base/error.h"

namespace kestro::yamux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this window in each direction.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// "Vsn:0 Type:1 Flags:2 StreamID:3 Length:4", for diagnostics.
std::string ToString(const Header& h);

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);

// Decodes a header. Fails for a version other than 0, an unknown type, and
// a data frame longer than `max_data_length` (no stream window can hold it).
Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in, uint32_t max_data_length);

// Errors of the multiplexer, reported through error codes by streams and
// through Error values by the session.
enum class Errc {
  invalid_version = 1,
  invalid_type,
  frame_too_large,
  session_shutdown,
  stream_closed,
  connection_reset,
  write_timeout,
  timeout,
  keepalive_timeout,
  remote_go_away,
  streams_exhausted,
  recv_window_exceeded,
  unexpected_flag,
  duplicate_stream,
  protocol_error,
  remote_internal_error,
  unexpected_go_away,
  stream_open_timeout,
};

const boost::system::error_category& Category();
inline boost::system::error_code MakeError(Errc e) { return {static_cast<int>(e), Category()}; }

}  // namespace kestro::yamux
