// Short-lived self-signed server certificates, served for a name when no
// real certificate is available so that a TLS handshake can still finish.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/crypto/pem.h"

namespace kestro::crypto {

// Makes a self-signed certificate for `name`: a new ECDSA P-256 key; a
// serial number drawn uniformly from [0, 2^128); subject with the common
// name `name` only and `name` as the only DNS subject alternative name;
// valid from `now` - 1 hour to `now` + 24 hours (whole seconds); key usage
// digital signature and key encipherment (critical), extended key usage
// server authentication only, basic constraints not a CA (critical);
// signed with its own key by ECDSA with SHA-256. The chain holds the one
// certificate, parsed back from its DER encoding. Key, serial or signing
// failures are returned as errors.
Result<std::shared_ptr<const KeyPair>> MakeSelfSigned(std::string_view name,
                                                      std::chrono::system_clock::time_point now);

}  // namespace kestro::crypto
