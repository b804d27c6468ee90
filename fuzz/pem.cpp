// PEM key pairs as control sends them and the certificate cache stores
// them: the PEM block scanner and the key-pair parser (certificate chain,
// private key, and the check that they match).
//
// Input: the certificate text, a NUL byte, the key text (without a NUL, the
// same text serves as both).
//
// Properties: every block found takes the scanner forward, and a block
// written back with EncodePEM reads back the same; a key pair that parses
// has a leaf and a key.
#include <algorithm>

#include "fuzz.h"
#include "platform/crypto/pem.h"

namespace {

using namespace kestro;

bool PlainType(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

void ScanBlocks(std::string_view text) {
  std::string_view rest = text;
  crypto::PEMBlock block;
  size_t found = 0;
  while (crypto::DecodePEM(rest, block)) {
    FUZZ_CHECK(rest.size() < text.size());
    FUZZ_CHECK(++found <= text.size());
    if (!PlainType(block.type) || block.type.front() == ' ' || block.type.back() == ' ') continue;
    std::string again = crypto::EncodePEM(block.type, block.bytes);
    std::string_view view = again;
    crypto::PEMBlock back;
    FUZZ_CHECK(crypto::DecodePEM(view, back));
    FUZZ_CHECK(back.type == block.type);
    FUZZ_CHECK(back.bytes == block.bytes);
    FUZZ_CHECK(back.headers.empty());
    FUZZ_CHECK(view.empty());
  }
  FUZZ_CHECK(rest.data() >= text.data());
}

}  // namespace

KESTRO_FUZZ_TARGET(pem) {
  std::string_view in = fuzz::AsText(data, size);
  size_t nul = in.find('\0');
  std::string_view cert = in.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? in : in.substr(nul + 1);
  ScanBlocks(cert);
  if (nul != std::string_view::npos) ScanBlocks(key);
  Result<crypto::KeyPair> kp = crypto::ParseKeyPair(cert, key);
  if (!kp.ok()) {
    FUZZ_CHECK(!kp.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!kp->chain.empty());
  FUZZ_CHECK(kp->leaf() != nullptr);
  FUZZ_CHECK(kp->key != nullptr);
  return 0;
}
