/*
 * Pins down the JSON text that the proxy API codec writes and accepts for route tables,
 * heartbeats, status and certificate messages, plus the rounding of the stats percentages. Most
 * tests loop over a local array of cases: encoder cases compare exact bytes, and decoder cases
 * compare either the decoded value or the exact error message. Decoding runs in two modes: whole,
 * where the input must hold one value and nothing after it, and first value, where trailing data
 * is left alone. Error messages are part of the contract and are worded like those of Go's
 * encoding/json. A successful result is checked with ok() before it is dereferenced.
 */
#include "proxy/api/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::api {
namespace {

// Fills each table field. The second route has an empty app, a false private flag and an empty
// access list, so one value covers both the written and the omitted form of those keys.
Table FullTable() {
  Table t;
  t.GrantPublicKey = "k3y";
  t.Admins = {"alice", "bob"};
  t.Seq = 42;
  // Routes is optional, so an explicit vector is assigned here. An absent list and an empty one
  // are different values: they encode as null and [].
  t.Routes = std::vector<Route>{
      {"a.example", "127.0.0.1:8080", "app-a", true, {"carol"}},
      {"b.example", "127.0.0.1:8081", "", false, {}},
  };
  return t;
}

// Uses each expected string twice: as the encoder's output and as the decoder's input. A change to
// key order, omission or escaping therefore fails here even if the encoder and decoder still agree
// with each other.
TEST(TableJson, WritesExactBytes) {
  struct Case {
    std::string name;
    Table table;
    std::string want;
  } cases[] = {
      {"initial", Table{}, R"({"seq":0,"routes":null})"},
      {"empty list", Table{.Seq = 3, .Routes = std::vector<Route>{}}, R"({"seq":3,"routes":[]})"},
      {"full", FullTable(),
       R"({"grant_public_key":"k3y","admins":["alice","bob"],"seq":42,"routes":[)"
       R"({"host":"a.example","target":"127.0.0.1:8080","app":"app-a","private":true,"access":["carol"]},)"
       R"({"host":"b.example","target":"127.0.0.1:8081"}]})"},
      {"escaping", Table{.Seq = -1, .Routes = std::vector<Route>{{"<h>&", "t\"\\\n", "", false, {}}}},
       R"({"seq":-1,"routes":[{"host":"\u003ch\u003e\u0026","target":"t\"\\\n"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeTable(c.table), c.want) << c.name;
    auto back = DecodeTable(c.want);
    // ASSERT rather than EXPECT, because the next check dereferences the result. A failure here
    // ends the whole test, so later cases do not run.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.table) << c.name;
  }
  EXPECT_EQ(EncodeRoute(Route{.Host = "a", .Target = "b"}), R"({"host":"a","target":"b"})");
}

// Covers input that is valid but not in the encoder's own form: spacing, key case, repeated and
// unknown keys, nulls, and broken Unicode. Each input is decoded and encoded again, so the
// expectation shows what survived in canonical form.
TEST(TableJson, ReadsByTheSystemsRules) {
  struct Case {
    // Some literals are split right after a hex escape. In "\xbf" "eq" the letter e is itself a
    // hex digit, so joining the two pieces would make it part of the escape and change the input.
    std::string in;
    std::string want;  // the table written back
  } cases[] = {
      {"null", R"({"seq":0,"routes":null})"},
      {R"( {"seq" :1 , "routes" : [ ] } )", R"({"seq":1,"routes":[]})"},
      {R"({"SEQ":3})", R"({"seq":3,"routes":null})"},
      {"{\"\xc5\xbf" "eq\":7}", R"({"seq":7,"routes":null})"},  // U+017F folds to S
      {R"({"Routes":[{"HOST":"h","Target":"t","PRIVATE":true,"access":[]}]})",
       R"({"seq":0,"routes":[{"host":"h","target":"t","private":true}]})"},
      {R"({"seq":1,"seq":2})", R"({"seq":2,"routes":null})"},
      // A repeated list reuses the elements the first one filled.
      {R"({"routes":[{"host":"a","app":"x"}],"routes":[{"host":"b"}]})",
       R"({"seq":0,"routes":[{"host":"b","target":"","app":"x"}]})"},
      {R"({"x":{"y":[1,{"z":null}],"w":"\u0041"},"seq":4,"routez":false})",
       R"({"seq":4,"routes":null})"},
      {R"({"seq":null,"admins":null,"routes":null,"grant_public_key":null})",
       R"({"seq":0,"routes":null})"},
      {R"({"routes":[{"host":"a","private":null,"access":null}]})",
       R"({"seq":0,"routes":[{"host":"a","target":""}]})"},
      {R"({"seq":-0})", R"({"seq":0,"routes":null})"},
      {R"({"seq":-9223372036854775808})", R"({"seq":-9223372036854775808,"routes":null})"},
      {R"({"routes":[{"host":"\ud800x\udc00\ud83d\ude00"}]})",
       "{\"seq\":0,\"routes\":[{\"host\":\"\xef\xbf\xbdx\xef\xbf\xbd\xf0\x9f\x98\x80\",\"target\":\"\"}]}"},
      {"{\"routes\":[{\"host\":\"a\xff\xc0\xaf" "b\"}]}",
       "{\"seq\":0,\"routes\":[{\"host\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b\",\"target\":\"\"}]}"},
  };
  for (const auto& c : cases) {
    auto got = DecodeTable(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(EncodeTable(*got), c.want) << c.in;
  }
}

// Runs each input through both modes, since they differ on truncated and trailing data. For
// {"seq":1} x, whole mode reports the x, while first-value mode stops after the closing brace and
// succeeds.
TEST(TableJson, RefusesMalformedInput) {
  struct Case {
    // The case with an embedded NUL passes an explicit length of 10, nine characters of JSON plus
    // the NUL. Built from a plain C string it would end at the NUL and become valid input.
    std::string in;
    // Input cut off inside a token is reported as if a space followed it: {"seq":nul gives a
    // complaint about ' ' in the literal null. Where a space would be legal, as inside the string
    // in {"a":"abc, the message is the plain unexpected end.
    std::string whole;  // read as a file
    // Two values are markers rather than messages: "ok" means first-value mode succeeds, and an
    // empty string means it fails with the same message as whole mode.
    std::string first;  // read as a request body
  } cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" ", "unexpected end of JSON input", "EOF"},
      {"x", "invalid character 'x' looking for beginning of value", ""},
      {R"({"seq":1)", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"seq":1} x)", "invalid character 'x' after top-level value", "ok"},
      {R"({"seq":1}{"seq":2})", "invalid character '{' after top-level value", "ok"},
      {R"({"seq":tru})", "invalid character '}' in literal true (expecting 'e')", ""},
      {R"({"seq":nul)", "invalid character ' ' in literal null (expecting 'l')", "unexpected EOF"},
      {R"({"seq":-)", "invalid character ' ' in numeric literal", "unexpected EOF"},
      {R"({"seq":1.)", "invalid character ' ' after decimal point in numeric literal", "unexpected EOF"},
      {R"({"seq":1e+)", "invalid character ' ' in exponent of numeric literal", "unexpected EOF"},
      {R"({"a":"\)", "invalid character ' ' in string escape code", "unexpected EOF"},
      {R"({"a":"\u12)", "invalid character ' ' in \\u hexadecimal character escape", "unexpected EOF"},
      {R"({"a":"abc)", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"seq":-x})", "invalid character 'x' in numeric literal", ""},
      {R"({"seq":1.x})", "invalid character 'x' after decimal point in numeric literal", ""},
      {R"({"seq":1ex})", "invalid character 'x' in exponent of numeric literal", ""},
      {R"({"seq":01})", "invalid character '1' after object key:value pair", ""},
      {R"({"a" 1})", "invalid character '1' after object key", ""},
      {R"({,})", "invalid character ',' looking for beginning of object key string", ""},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", ""},
      {R"({"admins":["a",]})", "invalid character ']' looking for beginning of value", ""},
      {R"({"admins":["a" "b"]})", "invalid character '\"' after array element", ""},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", ""},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal", ""},
      {"{\"a\":\"\n\"}", "invalid character '\\n' in string literal", ""},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code", ""},
      {R"({"a":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape", ""},
      {"{\"a\":\x80}", "invalid character '\\u0080' looking for beginning of value", ""},
      {"{\"a\":\xc3}", "invalid character '\xc3\x83' looking for beginning of value", ""},
      {std::string("{\"seq\":1}\0", 10), "invalid character '\\x00' after top-level value", "ok"},
      // A syntax error anywhere wins over a type error before it.
      {R"({"seq":"s","x":nul})", "invalid character '}' in literal null (expecting 'l')", ""},
      {R"({"seq":"s"} x)", "invalid character 'x' after top-level value",
       "json: cannot unmarshal string into Go struct field Table.seq of type int64"},
  };
  for (const auto& c : cases) {
    auto whole = DecodeTable(c.in);
    ASSERT_FALSE(whole.ok()) << c.in;
    EXPECT_EQ(whole.error().message(), c.whole) << c.in;
    auto first = DecodeTable(c.in, json::Mode::kFirstValue);
    if (c.first == "ok") {
      EXPECT_TRUE(first.ok()) << c.in;
    } else {
      ASSERT_FALSE(first.ok()) << c.in;
      EXPECT_EQ(first.error().message(), c.first.empty() ? c.whole : c.first) << c.in;
    }
  }
}

// Here the JSON is well formed but a value does not fit its field. The message names the innermost
// struct and then the key path from the top, so a bad host inside routes reads Route.routes.host.
TEST(TableJson, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string in;
    // Holds only the part after the common prefix, which the check below adds. The number's own
    // text appears when an integer field cannot take it, including whole values spelled 1e2 or
    // -1.0, but a number given to a string field is just "number".
    std::string want;
  } cases[] = {
      {R"({"seq":"x"})", "string into Go struct field Table.seq of type int64"},
      {R"({"seq":"1"})", "string into Go struct field Table.seq of type int64"},
      {R"({"seq":true})", "bool into Go struct field Table.seq of type int64"},
      {R"({"seq":[1]})", "array into Go struct field Table.seq of type int64"},
      {R"({"seq":{}})", "object into Go struct field Table.seq of type int64"},
      {R"({"seq":1.5})", "number 1.5 into Go struct field Table.seq of type int64"},
      {R"({"seq":-1.0})", "number -1.0 into Go struct field Table.seq of type int64"},
      {R"({"seq":1e2})", "number 1e2 into Go struct field Table.seq of type int64"},
      {R"({"seq":1E2})", "number 1E2 into Go struct field Table.seq of type int64"},
      {R"({"seq":9223372036854775808})",
       "number 9223372036854775808 into Go struct field Table.seq of type int64"},
      {R"({"seq":-9223372036854775809})",
       "number -9223372036854775809 into Go struct field Table.seq of type int64"},
      {R"({"seq":1,"seq":"x"})", "string into Go struct field Table.seq of type int64"},
      {R"({"grant_public_key":7})", "number into Go struct field Table.grant_public_key of type string"},
      {R"({"admins":[1]})", "number into Go struct field Table.admins of type string"},
      {R"({"admins":{}})", "object into Go struct field Table.admins of type []string"},
      {R"({"routes":"x"})", "string into Go struct field Table.routes of type []api.Route"},
      {R"({"routes":[1]})", "number into Go struct field Table.routes of type api.Route"},
      {R"({"routes":[{"host":1}]})", "number into Go struct field Route.routes.host of type string"},
      {R"({"routes":[{"private":"yes"}]})", "string into Go struct field Route.routes.private of type bool"},
      {R"({"routes":[{"access":"x"}]})", "string into Go struct field Route.routes.access of type []string"},
      {R"("x")", "string into Go value of type api.Table"},
      {R"([])", "array into Go value of type api.Table"},
      {R"(1)", "number into Go value of type api.Table"},
      {"\ttrue", "bool into Go value of type api.Table"},
  };
  for (const auto& c : cases) {
    // Each input is a single complete value with nothing after it, so both modes must report the
    // same error.
    for (auto mode : {json::Mode::kWhole, json::Mode::kFirstValue}) {
      auto got = DecodeTable(c.in, mode);
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), "json: cannot unmarshal " + c.want) << c.in;
    }
  }
}

TEST(TableJson, RoundTripsALargeTable) {
  Table t;
  t.Seq = 100000;
  t.GrantPublicKey = "key";
  // The optional must be given a vector before reserve and push_back reach through it.
  t.Routes.emplace();
  t.Routes->reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    Route r;
    r.Host = "app" + std::to_string(i) + ".example.com";
    r.Target = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":8080";
    // Every third route carries the optional keys, so full and short route objects alternate
    // throughout the text.
    if (i % 3 == 0) {
      r.App = "app" + std::to_string(i);
      r.Private = true;
      r.Access = {"alice", "bob"};
    }
    t.Routes->push_back(std::move(r));
  }
  const std::string text = EncodeTable(t);
  auto back = DecodeTable(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->RouteCount(), 100000u);
  EXPECT_EQ(*back, t);
  // Encoding the decoded table must reproduce the same bytes, not just an equal value.
  EXPECT_EQ(EncodeTable(*back), text);
}

// Hostname and addresses disappear when empty, but the numeric stats do not: the second half sets
// the load to 0 and still expects "load1":0.
TEST(HeartbeatJson, WritesKeysInOrderAndOmitsEmptyOnes) {
  Heartbeat h;
  h.Version = "1.2.3";
  h.Routes = 7;
  h.Stats = {.MemoryUsedMB = 8123, .MemoryTotalMB = 15935, .DiskUsedMB = 2929,
             .DiskTotalMB = 3906, .Load1 = 0.52, .CPUCount = 4, .Hostname = ""};
  EXPECT_EQ(EncodeHeartbeat(h),
            R"({"version":"1.2.3","stats":{"memory_used_mb":8123,"memory_total_mb":15935,)"
            R"("disk_used_mb":2929,"disk_total_mb":3906,"load1":0.52,"cpu_count":4},"routes":7})");

  h.Stats.Load1 = 0;
  h.Stats.Hostname = "node-1";
  h.Addresses = {"10.1.2.3", "fd00::1"};
  const std::string text = EncodeHeartbeat(h);
  EXPECT_EQ(text,
            R"({"version":"1.2.3","stats":{"memory_used_mb":8123,"memory_total_mb":15935,)"
            R"("disk_used_mb":2929,"disk_total_mb":3906,"load1":0,"cpu_count":4,"hostname":"node-1"},)"
            R"("routes":7,"addresses":["10.1.2.3","fd00::1"]})");
  auto back = DecodeHeartbeat(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, h);

  // These inputs must fail to decode, because error() is read without checking ok() first.
  EXPECT_EQ(DecodeHeartbeat(R"({"stats":{"load1":"x"}})").error().message(),
            "json: cannot unmarshal string into Go struct field Stats.stats.load1 of type float64");
  EXPECT_EQ(DecodeHeartbeat(R"({"routes":1.5})").error().message(),
            "json: cannot unmarshal number 1.5 into Go struct field Heartbeat.routes of type int");
  EXPECT_EQ(DecodeHeartbeat(R"({"stats":1})").error().message(),
            "json: cannot unmarshal number into Go struct field Heartbeat.stats of type api.Stats");
}

// Unlike the table and heartbeat, a status omits nothing: a default one still writes its empty
// strings, false and zeros.
TEST(StatusJson, WritesEveryKey) {
  EXPECT_EQ(EncodeStatus(Status{}),
            R"({"proxy_id":"","version":"","control_url":"","cluster_url":"","connected":false,)"
            R"("table_seq":0,"routes":0,"certs_cached":0})");
  Status s{.ProxyID = "p1",
           .Version = "dev",
           .ControlURL = "http://127.0.0.1:8080",
           .ClusterURL = "unix:/run/kestro/control/cluster.sock",
           .Connected = true,
           .TableSeq = 8,
           .Routes = 3,
           .CertsCached = 2};
  const std::string text = EncodeStatus(s);
  EXPECT_EQ(text,
            R"({"proxy_id":"p1","version":"dev","control_url":"http://127.0.0.1:8080",)"
            R"("cluster_url":"unix:/run/kestro/control/cluster.sock","connected":true,)"
            R"("table_seq":8,"routes":3,"certs_cached":2})");
  auto back = DecodeStatus(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(CertJson, RequestAndAnswer) {
  EXPECT_EQ(EncodeCertReq(CertReq{"a.example"}), R"({"sni":"a.example"})");
  EXPECT_EQ(EncodeCertMaterial(CertMaterial{"C\n", "K\n"}), R"({"cert_pem":"C\n","key_pem":"K\n"})");

  struct Encoded {
    // Material is optional, and presence is what counts. A material with two empty strings is
    // still written as an object, while an absent one leaves {}.
    CertResp resp;
    std::string want;
  } encoded[] = {
      {CertResp{}, "{}"},
      {CertResp{.Material = CertMaterial{"C", "K"}}, R"({"material":{"cert_pem":"C","key_pem":"K"}})"},
      {CertResp{.Material = CertMaterial{}}, R"({"material":{"cert_pem":"","key_pem":""}})"},
      {CertResp{.Err = "boom", .ErrCode = "no_cert"}, R"({"err":"boom","err_code":"no_cert"})"},
  };
  for (const auto& c : encoded) {
    EXPECT_EQ(EncodeCertResp(c.resp), c.want);
  }

  struct Decoded {
    std::string in;
    // A null material means absent, and an empty object means present with empty fields. When the
    // key repeats, a later null clears what the earlier object set.
    CertResp want;
  } decoded[] = {
      {"{}", CertResp{}},
      {R"({"material":null})", CertResp{}},
      {R"({"material":{}})", CertResp{.Material = CertMaterial{}}},
      {R"({"material":{"cert_pem":"C","key_pem":"K"},"err_code":"no_cert","extra":[1]})",
       CertResp{.Material = CertMaterial{"C", "K"}, .ErrCode = "no_cert"}},
      {R"({"ERR":"control says no"})", CertResp{.Err = "control says no"}},
      {R"({"material":{"cert_pem":"C"},"material":null})", CertResp{}},
  };
  for (const auto& c : decoded) {
    auto got = DecodeCertResp(c.in, json::Mode::kFirstValue);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An error page of another format: the first value is the number 404.
  EXPECT_EQ(DecodeCertResp("404 page not found\n", json::Mode::kFirstValue).error().message(),
            "json: cannot unmarshal number into Go value of type link.certResp");
  // In whole mode the text after 404 is a syntax error, and that wins over the type mismatch
  // reported in first-value mode.
  EXPECT_EQ(DecodeCertResp("404 page not found\n").error().message(),
            "invalid character 'p' after top-level value");
  EXPECT_EQ(DecodeCertResp(R"({"material":"x"})").error().message(),
            "json: cannot unmarshal string into Go struct field certResp.material of type "
            "api.CertMaterial");
}

// Checks integer percentages at the edges: 8123 of 15935 is about 50.98 and gives 50, and -1 of 3
// gives -33, not -34. A zero or negative total gives 0, and results are not capped, so 7 of 2
// gives 350.
TEST(StatsPercent, TruncatesTowardZero) {
  struct Case {
    int64_t used, total, want;
  } cases[] = {{8123, 15935, 50}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {0, 10, 0},
               {5, 0, 0},         {5, -1, 0}, {-1, 3, -33}, {7, 2, 350}};
  for (const auto& c : cases) {
    // The same pair goes into memory and disk, so both methods must follow one rule.
    Stats s{.MemoryUsedMB = c.used, .MemoryTotalMB = c.total, .DiskUsedMB = c.used,
            .DiskTotalMB = c.total};
    EXPECT_EQ(s.MemoryPercent(), c.want) << c.used << "/" << c.total;
    EXPECT_EQ(s.DiskPercent(), c.want) << c.used << "/" << c.total;
  }
}

}  // namespace
}  // namespace kestro::api
