// Ed25519 signature verification (RFC 8032 pure Ed25519: no pre-hashing, no
// context string).
#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// True when `signature` is a valid signature of `message` by the holder of
// the 32-byte `publicKey`. A key that is not 32 bytes, a signature that is
// not 64 bytes or a key that is not a curve point give false.
bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kestro::crypto
