#include "platform/crypto/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::crypto {
namespace {

struct DecodeCase {
  std::string in;
  std::string want;  // the decoded bytes when err is empty
  std::string err;
};

TEST(Base64URL, DecodeTable) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg", "foob", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      // Line breaks are skipped wherever they stand.
      {"Zm9v\r\nYg", "foob", ""},
      {"Z\ng", "f", ""},
      {"\n", "", ""},
      {"Zm9v\n", "foo", ""},
      // Unused low bits of the last group are not checked.
      {"Zh", "f", ""},
      {"Zm9", "fo", ""},
      {"Zm-", "fo", ""},
      // One character alone in the last group carries no whole byte.
      {"A", "", "illegal base64 data at input byte 0"},
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"Zm9vY\n", "", "illegal base64 data at input byte 5"},
      {"Zm9v\nY", "", "illegal base64 data at input byte 5"},
      // No padding, and the standard alphabet's "+" and "/" are foreign.
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Zm9v=", "", "illegal base64 data at input byte 4"},
      {"Zm+v", "", "illegal base64 data at input byte 2"},
      {"Zm/v", "", "illegal base64 data at input byte 2"},
      {"Zm9 v", "", "illegal base64 data at input byte 3"},
      {" Zm9v", "", "illegal base64 data at input byte 0"},
      {"Zm9v\tYg", "", "illegal base64 data at input byte 4"},
      {"Zm9v\xff", "", "illegal base64 data at input byte 4"},
      {std::string("Zm\0v", 4), "", "illegal base64 data at input byte 2"},
  };
  for (const DecodeCase& c : cases) {
    Result<std::string> got = DecodeBase64URL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << "input " << testing::PrintToString(c.in) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << "input " << testing::PrintToString(c.in);
    } else {
      ASSERT_FALSE(got.ok()) << "input " << testing::PrintToString(c.in);
      EXPECT_EQ(got.error().message(), c.err) << "input " << testing::PrintToString(c.in);
    }
  }
}

TEST(Base64URL, EncodeRoundTrip) {
  EXPECT_EQ(EncodeBase64URL(""), "");
  EXPECT_EQ(EncodeBase64URL("f"), "Zg");
  EXPECT_EQ(EncodeBase64URL("fo"), "Zm8");
  EXPECT_EQ(EncodeBase64URL("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64URL("\xfb\xff\xbf"), "-_-_");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string data = all.substr(0, n);
    std::string text = EncodeBase64URL(data);
    EXPECT_EQ(text.size(), (n * 8 + 5) / 6);
    Result<std::string> back = DecodeBase64URL(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
  }
  // A 32-byte key is 43 characters, a 64-byte signature 86.
  EXPECT_EQ(EncodeBase64URL(std::string(32, 'k')).size(), 43u);
  EXPECT_EQ(EncodeBase64URL(std::string(64, 's')).size(), 86u);
}

}  // namespace
}  // namespace kestro::crypto
