// The yamux frame header decoder, over a run of frames as a peer sends
// them: each header, then a data frame's payload.
//
// Properties: a decoded header encodes back to the same 12 bytes; a refused
// one carries a multiplexer error code.
#include <cstring>

#include "fuzz.h"
#include "platform/yamux/frame.h"

using namespace kestro;

KESTRO_FUZZ_TARGET(yamux_frame) {
  if (size < 4) return 0;
  uint32_t max_data = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  data += 4;
  size -= 4;
  while (size >= yamux::kHeaderSize) {
    std::span<const uint8_t, yamux::kHeaderSize> raw(data, yamux::kHeaderSize);
    Result<yamux::Header> h = yamux::DecodeHeader(raw, max_data);
    if (!h.ok()) {
      FUZZ_CHECK(h.error().code().category() == yamux::Category());
      FUZZ_CHECK(!h.error().message().empty());
      return 0;
    }
    auto again = yamux::EncodeHeader(*h);
    FUZZ_CHECK(std::memcmp(again.data(), data, yamux::kHeaderSize) == 0);
    FUZZ_CHECK(!yamux::ToString(*h).empty());
    data += yamux::kHeaderSize;
    size -= yamux::kHeaderSize;
    if (h->type == yamux::FrameType::Data) {
      FUZZ_CHECK(h->length <= max_data);
      size_t skip = std::min<size_t>(size, h->length);
      data += skip;
      size -= skip;
    }
  }
  return 0;
}
