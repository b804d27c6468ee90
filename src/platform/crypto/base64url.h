// Unpadded base64url (RFC 4648 section 5, the URL and file name safe
// alphabet, no "=" padding), as grant tokens and grant keys are written.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kestro::crypto {

// Decodes unpadded base64url. The alphabet is A-Z a-z 0-9 "-" "_"; "\r" and
// "\n" anywhere are skipped; "=" and every other byte are refused; the unused
// low bits of a final partial group are not checked. A failure names the
// offending input byte: "illegal base64 data at input byte N". An input whose
// last group of four holds one character only fails at its last byte.
Result<std::string> DecodeBase64URL(std::string_view in);

// Encodes bytes as unpadded base64url.
std::string EncodeBase64URL(std::string_view data);

}  // namespace kestro::crypto
