// The JSON records that come from control or from disk: the routing table
// (pushed by control, cached in routes.json), control's answer to a
// certificate request, the certificate material inside it, and the status
// record the status command reads. The first byte picks the record and the
// decoding mode; the rest is the JSON text.
//
// Property: whatever decodes, encodes to a text that decodes to the same
// record and encodes to the same text again.
#include "fuzz.h"
#include "proxy/api/codec.h"

namespace {

using namespace kestro;

template <class T>
void RoundTrip(std::string_view in, json::Mode mode,
               Result<T> (*decode)(std::string_view, json::Mode, size_t),
               std::string (*encode)(const T&)) {
  Result<T> first = decode(in, mode, json::kDefaultLimit);
  if (!first.ok()) return;
  std::string text = encode(*first);
  Result<T> second = decode(text, json::Mode::kWhole, json::kDefaultLimit);
  FUZZ_CHECK(second.ok());
  FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(encode(*second) == text);
}

}  // namespace

KESTRO_FUZZ_TARGET(api_json) {
  if (size == 0) return 0;
  uint8_t sel = data[0];
  std::string_view in = fuzz::AsText(data + 1, size - 1);
  json::Mode mode = (sel & 1) ? json::Mode::kFirstValue : json::Mode::kWhole;
  switch ((sel >> 1) % 5) {
    case 0:
      RoundTrip<api::Table>(in, mode, api::DecodeTable, api::EncodeTable);
      break;
    case 1:
      RoundTrip<api::CertResp>(in, mode, api::DecodeCertResp, api::EncodeCertResp);
      break;
    case 2:
      RoundTrip<api::CertMaterial>(in, mode, api::DecodeCertMaterial, api::EncodeCertMaterial);
      break;
    case 3:
      RoundTrip<api::Status>(in, mode, api::DecodeStatus, api::EncodeStatus);
      break;
    case 4:
      RoundTrip<api::Route>(in, mode, api::DecodeRoute, api::EncodeRoute);
      break;
  }
  return 0;
}
