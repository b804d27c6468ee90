// The JSON forms of the shared records, with the system's JSON rules
// (platform/json). Encoders give the text with no line break after it: a
// file holds exactly that, an HTTP answer adds "\n". Decoders read the whole
// input as one value (json::Mode::kWhole, for files) or the first value of a
// body (json::Mode::kFirstValue: "EOF" for an empty body). The literal null
// decodes to the zero record, so "null" as a Table is the initial table.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "proxy/api/api.h"

namespace kestro::api {

// {"grant_public_key":..,"admins":[..],"seq":N,"routes":[..]|null}
std::string EncodeTable(const Table& t);
Result<Table> DecodeTable(std::string_view in, json::Mode mode = json::Mode::kWhole,
                          size_t limit = json::kDefaultLimit);

// {"host":..,"target":..,"app":..,"private":true,"access":[..]}
std::string EncodeRoute(const Route& r);
Result<Route> DecodeRoute(std::string_view in, json::Mode mode = json::Mode::kWhole,
                          size_t limit = json::kDefaultLimit);

// {"cert_pem":..,"key_pem":..}
std::string EncodeCertMaterial(const CertMaterial& m);
Result<CertMaterial> DecodeCertMaterial(std::string_view in, json::Mode mode = json::Mode::kWhole,
                                        size_t limit = json::kDefaultLimit);

// {"version":..,"stats":{..},"routes":N,"addresses":[..]}. A load that is
// not a finite number is written as 0.
std::string EncodeHeartbeat(const Heartbeat& h);
Result<Heartbeat> DecodeHeartbeat(std::string_view in, json::Mode mode = json::Mode::kWhole,
                                  size_t limit = json::kDefaultLimit);

// {"proxy_id":..,"version":..,"control_url":..,"cluster_url":..,
//  "connected":..,"table_seq":N,"routes":N,"certs_cached":N}
std::string EncodeStatus(const Status& s);
Result<Status> DecodeStatus(std::string_view in, json::Mode mode = json::Mode::kWhole,
                            size_t limit = json::kDefaultLimit);

// {"sni":..}
std::string EncodeCertReq(const CertReq& r);
Result<CertReq> DecodeCertReq(std::string_view in, json::Mode mode = json::Mode::kWhole,
                              size_t limit = json::kDefaultLimit);

// {"material":{..},"err":..,"err_code":..}
std::string EncodeCertResp(const CertResp& r);
Result<CertResp> DecodeCertResp(std::string_view in, json::Mode mode = json::Mode::kWhole,
                                size_t limit = json::kDefaultLimit);

}  // namespace kestro::api
