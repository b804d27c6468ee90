/*
 * Checks the header codec of yamux frames in both directions. Tables pair a header's fields with
 * its exact bytes: version, type, two bytes of flags, four of stream id and four of length, high
 * byte first. Good headers are encoded, compared with the bytes and decoded again; bad rows go to
 * the decoder alone, which must name the fault by code and message. The decoder's second argument
 * is the receive limit, which binds data frames only.
 */
#include "platform/yamux/frame.h"

#include <gtest/gtest.h>

namespace kestro::yamux {
namespace {

using Bytes = std::array<uint8_t, kHeaderSize>;

TEST(YamuxFrame, EncodesEveryTypeAndFlagBigEndian) {
  struct Case {
    Header h;
    Bytes wire;
  };
  const Case cases[] = {
      {{.type = FrameType::Data, .flags = 0, .stream_id = 1, .length = 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{.type = FrameType::WindowUpdate, .flags = kSYN, .stream_id = 3, .length = 0},
       {0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}},
      {{.type = FrameType::WindowUpdate, .flags = kACK, .stream_id = 2, .length = 0x20000},
       {0, 1, 0, 2, 0, 0, 0, 2, 0, 2, 0, 0}},
      {{.type = FrameType::Data, .flags = kFIN, .stream_id = 0x01020304, .length = 0},
       {0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0}},
      {{.type = FrameType::WindowUpdate, .flags = kRST, .stream_id = 0xfffffffe, .length = 0},
       {0, 1, 0, 8, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0}},
      {{.type = FrameType::WindowUpdate, .flags = kSYN | kACK | kFIN | kRST, .stream_id = 7, .length = 1},
       {0, 1, 0, 15, 0, 0, 0, 7, 0, 0, 0, 1}},
      {{.type = FrameType::Ping, .flags = kSYN, .stream_id = 0, .length = 0xdeadbeef},
       {0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{.type = FrameType::Ping, .flags = kACK, .stream_id = 0, .length = 9}, {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}},
      {{.type = FrameType::GoAway, .flags = 0, .stream_id = 0, .length = 2}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      // Flags are a 16-bit field: unknown high bits survive.
      {{.type = FrameType::Data, .flags = 0x8001, .stream_id = 1, .length = 0}, {0, 0, 0x80, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.h));
    EXPECT_EQ(EncodeHeader(c.h), c.wire);
    // No data row is longer than 5 bytes, so the limit refuses nothing here; the ping passes with
    // 0xdeadbeef because its length is not a payload size.
    Result<Header> back = DecodeHeader(c.wire, kInitialWindow);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.h);
  }
}

TEST(YamuxFrame, RejectsBadVersionUnknownTypeAndOversizedData) {
  struct Case {
    Bytes wire;
    Errc want;
    std::string message;
  };
  // Each row breaks a single rule, so the expected code does not depend on the order of the
  // decoder's checks. In the row just over the limit, length bytes 0, 4, 0, 1 give 4 * 65536 + 1 =
  // 262145.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalid_version, "invalid protocol version: 1"},
      {{0xff, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Errc::invalid_version, "invalid protocol version: 255"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalid_type, "invalid msg type: 4"},
      {{0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::invalid_type, "invalid msg type: 255"},
      // One byte more than the window.
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 1}, Errc::frame_too_large,
       "data frame of 262145 bytes exceeds the window of 262144"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, Errc::frame_too_large,
       "data frame of 4294967295 bytes exceeds the window of 262144"},
  };
  for (const auto& c : cases) {
    Result<Header> h = DecodeHeader(c.wire, kInitialWindow);
    ASSERT_FALSE(h.ok()) << c.message;
    EXPECT_EQ(h.error().code(), MakeError(c.want));
    EXPECT_EQ(h.error().message(), c.message);
  }
}

TEST(YamuxFrame, LengthLimitAppliesToDataOnly) {
  // A full window of data is fine; window updates, pings and go-aways carry
  // a number, not a payload.
  EXPECT_TRUE(DecodeHeader(Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0}, kInitialWindow).ok());
  // The same length of 0xffffffff is refused on a data frame in the test above, so the type byte
  // alone makes the difference.
  for (uint8_t type : {1, 2, 3}) {
    EXPECT_TRUE(DecodeHeader(Bytes{0, type, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, kInitialWindow).ok());
  }
}

}  // namespace
}  // namespace kestro::yamux
