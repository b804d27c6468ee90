/*
 * Turns a Header into its 12 wire bytes and back, and gives the multiplexer's error codes their
 * category and texts. DecodeHeader checks version and type before it reads the remaining fields,
 * and applies the length limit last, once the type is known. It looks at the header alone: flags,
 * stream ids and payloads are left to the caller.
 */
#include "platform/yamux/frame.h"

namespace kestro::yamux {

namespace {

class YamuxCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::invalid_version: return "invalid protocol version";
      case Errc::invalid_type: return "invalid msg type";
      case Errc::frame_too_large: return "data frame exceeds the stream window";
      case Errc::session_shutdown: return "session shutdown";
      case Errc::stream_closed: return "stream closed";
      case Errc::connection_reset: return "connection reset";
      case Errc::write_timeout: return "connection write timeout";
      case Errc::timeout: return "i/o deadline reached";
      case Errc::keepalive_timeout: return "keepalive timeout";
      case Errc::remote_go_away: return "remote end is not accepting connections";
      case Errc::streams_exhausted: return "streams exhausted";
      case Errc::recv_window_exceeded: return "recv window exceeded";
      case Errc::unexpected_flag: return "unexpected flag";
      case Errc::duplicate_stream: return "duplicate stream initiated";
      case Errc::protocol_error: return "yamux protocol error";
      case Errc::remote_internal_error: return "remote yamux internal error";
      case Errc::unexpected_go_away: return "unexpected go away received";
      case Errc::stream_open_timeout: return "stream open timeout";
    }
    // Reached by a number outside the enum, which an error_code can carry.
    return "unknown yamux error";
  }
};

// The bytes are widened before the shift, as a promoted int would lose its sign bit to a high
// first byte. 00 04 00 00 gives 262144.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

const boost::system::error_category& Category() {
  // Error codes compare their categories by address, so one shared object is needed for MakeError
  // results to be equal.
  static const YamuxCategory category;
  return category;
}

std::string ToString(const Header& h) {
  return "Vsn:" + std::to_string(h.version) + " Type:" + std::to_string(static_cast<int>(h.type)) +
         " Flags:" + std::to_string(h.flags) + " StreamID:" + std::to_string(h.stream_id) +
         " Length:" + std::to_string(h.length);
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  // High byte first: SYN with FIN is 5 and goes out as 00 05.
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  Put32(&out[4], h.stream_id);
  Put32(&out[8], h.length);
  return out;
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in, uint32_t max_data_length) {
  Header h;
  h.version = in[0];
  if (h.version != kVersion) {
    return Error("invalid protocol version: " + std::to_string(h.version), MakeError(Errc::invalid_version));
  }
  // GoAway is the highest type, so 4 and above are refused before the cast could make an unnamed
  // enum value.
  if (in[1] > static_cast<uint8_t>(FrameType::GoAway)) {
    return Error("invalid msg type: " + std::to_string(in[1]), MakeError(Errc::invalid_type));
  }
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>((uint16_t{in[2]} << 8) | in[3]);
  h.stream_id = Get32(&in[4]);
  h.length = Get32(&in[8]);
  // Other types use the length as a plain number, so it is not limited for them. With a limit of
  // 262144, a data frame of 262145 fails while a ping with that id passes.
  if (h.type == FrameType::Data && h.length > max_data_length) {
    return Error("data frame of " + std::to_string(h.length) + " bytes exceeds the window of " +
                     std::to_string(max_data_length),
                 MakeError(Errc::frame_too_large));
  }
  return h;
}

}  // namespace kestro::yamux
