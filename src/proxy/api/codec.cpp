/*
 * Turns the shared records into JSON text and back, and computes the whole-number percentages of
 * Stats. Each Record specialization hands its keys and members, one pair at a time, to a visitor,
 * and json::Encode and json::Decode reach the matching specialization through the record's type.
 * The Encode and Decode functions at the end only pick that type and pass their arguments on. A
 * specialization has to stand before the first use that would instantiate it, so new ones belong
 * above those functions.
 */
#include "proxy/api/codec.h"

#include <cmath>

namespace kestro::json {

// The records' JSON keys, declared once for both directions. The names in
// type errors follow the peers' own type names.

template <>
struct Record<api::Route> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "Route";
  static constexpr std::string_view kGoType = "api.Route";
  // T is deduced, so one body binds both to the const record an encoder takes and to a mutable one
  // being filled.
  template <class V, class T>
  static void Fields(V&& v, T& r) {
    v("host", r.Host);
    v("target", r.Target);
    // A false or empty value leaves no key behind; the member defaults stand for it, so a missing
    // access list and an empty one both read back as an empty vector.
    v("app", r.App, kOmitEmpty);
    v("private", r.Private, kOmitEmpty);
    v("access", r.Access, kOmitEmpty);
  }
};

template <>
struct Record<api::Table> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "Table";
  static constexpr std::string_view kGoType = "api.Table";
  template <class V, class T>
  static void Fields(V&& v, T& t) {
    v("grant_public_key", t.GrantPublicKey, kOmitEmpty);
    v("admins", t.Admins, kOmitEmpty);
    v("seq", t.Seq);
    // Without kOmitEmpty here, the initial table is {"seq":0,"routes":null}, while a present list
    // with no entries is written as [].
    v("routes", t.Routes);  // null when absent
  }
};

template <>
struct Record<api::CertMaterial> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "CertMaterial";
  static constexpr std::string_view kGoType = "api.CertMaterial";
  template <class V, class T>
  static void Fields(V&& v, T& m) {
    // JSON strings cannot hold raw line breaks, so those of the PEM text travel as escapes.
    v("cert_pem", m.CertPEM);
    v("key_pem", m.KeyPEM);
  }
};

template <>
struct Record<api::Stats> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "Stats";
  static constexpr std::string_view kGoType = "api.Stats";
  template <class V, class T>
  static void Fields(V&& v, T& s) {
    v("memory_used_mb", s.MemoryUsedMB);
    v("memory_total_mb", s.MemoryTotalMB);
    v("disk_used_mb", s.DiskUsedMB);
    v("disk_total_mb", s.DiskTotalMB);
    v("load1", s.Load1);
    v("cpu_count", s.CPUCount);
    v("hostname", s.Hostname, kOmitEmpty);
  }
};

template <>
struct Record<api::Heartbeat> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "Heartbeat";
  static constexpr std::string_view kGoType = "api.Heartbeat";
  template <class V, class T>
  static void Fields(V&& v, T& h) {
    v("version", h.Version);
    // Nested records go through their own specialization, here Record<api::Stats>.
    v("stats", h.Stats);
    // The last argument gives the peer's type name, int, although the member is int64_t;
    // Omit::kNever is spelled out only to reach that position.
    v("routes", h.Routes, Omit::kNever, "int");
    v("addresses", h.Addresses, kOmitEmpty);
  }
};

template <>
struct Record<api::Status> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "Status";
  // The prefix names the peer's package, so it need not match the C++ namespace.
  static constexpr std::string_view kGoType = "proxy.Status";
  template <class V, class T>
  static void Fields(V&& v, T& s) {
    v("proxy_id", s.ProxyID);
    v("version", s.Version);
    v("control_url", s.ControlURL);
    v("cluster_url", s.ClusterURL);
    v("connected", s.Connected);
    v("table_seq", s.TableSeq);
    v("routes", s.Routes, Omit::kNever, "int");
    v("certs_cached", s.CertsCached, Omit::kNever, "int");
  }
};

template <>
struct Record<api::CertReq> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "certReq";
  static constexpr std::string_view kGoType = "link.certReq";
  template <class V, class T>
  static void Fields(V&& v, T& r) {
    v("sni", r.SNI);
  }
};

template <>
struct Record<api::CertResp> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "certResp";
  static constexpr std::string_view kGoType = "link.certResp";
  template <class V, class T>
  static void Fields(V&& v, T& r) {
    v("material", r.Material, kOmitEmpty);  // null when absent
    v("err", r.Err, kOmitEmpty);
    v("err_code", r.ErrCode, kOmitEmpty);
  }
};

}  // namespace kestro::json

namespace kestro::api {

// For example, 1536 used of 4096 gives 37.5 and returns 37. Nothing is clamped: 5000 of 4000
// returns 125.
int64_t Stats::MemoryPercent() const {
  // Keeps the division away from a zero total; a result of 0 can therefore also mean that the
  // total is not known.
  if (MemoryTotalMB <= 0) {
    return 0;
  }
  // Both operands become double first, since integer division would give 0 for any use below the
  // total.
  double p = static_cast<double>(MemoryUsedMB) / static_cast<double>(MemoryTotalMB) * 100;
  // Truncated toward zero; a ratio beyond the integer range gives the
  // value the conversion instruction gives on amd64 rather than undefined
  // behaviour.
  if (!(p > -9223372036854775808.0 && p < 9223372036854775808.0)) {
    // Reached, for example, by 10^17 used of a total of 1: 10^19 exceeds 2^63, about 9.22 * 10^18.
    return INT64_MIN;
  }
  return static_cast<int64_t>(p);
}

// Follows the same steps as MemoryPercent on the disk pair: 199 of 200 is 99.5 and returns 99.
int64_t Stats::DiskPercent() const {
  if (DiskTotalMB <= 0) {
    return 0;
  }
  double p = static_cast<double>(DiskUsedMB) / static_cast<double>(DiskTotalMB) * 100;
  if (!(p > -9223372036854775808.0 && p < 9223372036854775808.0)) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(p);
}

std::string EncodeTable(const Table& t) { return json::Encode(t); }
// The record type is written out because no argument reveals it.
Result<Table> DecodeTable(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<Table>(in, mode, limit);
}

std::string EncodeRoute(const Route& r) { return json::Encode(r); }
Result<Route> DecodeRoute(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<Route>(in, mode, limit);
}

std::string EncodeCertMaterial(const CertMaterial& m) { return json::Encode(m); }
Result<CertMaterial> DecodeCertMaterial(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<CertMaterial>(in, mode, limit);
}

std::string EncodeHeartbeat(const Heartbeat& h) { return json::Encode(h); }
Result<Heartbeat> DecodeHeartbeat(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<Heartbeat>(in, mode, limit);
}

std::string EncodeStatus(const Status& s) { return json::Encode(s); }
Result<Status> DecodeStatus(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<Status>(in, mode, limit);
}

std::string EncodeCertReq(const CertReq& r) { return json::Encode(r); }
Result<CertReq> DecodeCertReq(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<CertReq>(in, mode, limit);
}

std::string EncodeCertResp(const CertResp& r) { return json::Encode(r); }
// Success means only that the text was read: an answer carrying err or err_code decodes without
// error, so the caller has to check those members and Material itself.
Result<CertResp> DecodeCertResp(std::string_view in, json::Mode mode, size_t limit) {
  return json::Decode<CertResp>(in, mode, limit);
}

}  // namespace kestro::api
