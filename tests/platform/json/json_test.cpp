/*
 * Pins down the JSON reader and writer by comparing them with literal texts and literal error
 * messages. Two sample records are described to the codec by Record specializations; the codec
 * hands their Fields a visitor, which gets key, member and options for one field after another.
 * The write tests go from values to text, partly through the detail functions directly. The read
 * tests go from text to records and cover null, repeated keys, type errors, nesting depth, input
 * size and reading only the first value. Each test builds its own inputs, so the tests can run in
 * any order.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::json {
namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  bool operator==(const Inner&) const = default;
};

// Covers the kinds of member the tests need: scalars, a plain list, an optional list, an optional
// record and a record held by value. Items is an optional vector so that "no list" and "empty
// list" stay two different states.
struct Outer {
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::optional<std::vector<Inner>> Items;
  std::optional<Inner> One;
  Inner Nested;
  bool operator==(const Outer&) const = default;
};

}  // namespace

// The unnamed namespace is closed before this point because a template can only be specialized in
// a namespace that encloses it. The specializations must also come before the first Encode or
// Decode that would instantiate them.
template <>
struct Record<Inner> {
  static constexpr bool kDefined = true;
  // Type errors put this name before the field path, as in "Inner.items.n", while kGoType appears
  // as the target type, as in "[]t.Inner".
  static constexpr std::string_view kName = "Inner";
  static constexpr std::string_view kGoType = "t.Inner";
  // T is deduced, so the same list binds to a const record as well as to one being filled. The
  // order of the calls is the order of the keys in the written text.
  template <class V, class T>
  static void Fields(V&& v, T& x) {
    v("name", x.Name);
    v("n", x.N, kOmitEmpty);
  }
};

template <>
struct Record<Outer> {
  static constexpr bool kDefined = true;
  static constexpr std::string_view kName = "Outer";
  static constexpr std::string_view kGoType = "t.Outer";
  template <class V, class T>
  static void Fields(V&& v, T& x) {
    v("text", x.Text, kOmitEmpty);
    v("flag", x.Flag, kOmitEmpty);
    v("count", x.Count, kOmitEmpty);
    // Without kOmitEmpty a zero is still written, as "ratio":0.
    v("ratio", x.Ratio);
    v("tags", x.Tags, kOmitEmpty);
    // An absent list is written as null here, whereas the absent record in the next field drops
    // out together with its key.
    v("items", x.Items);
    v("one", x.One, kOmitEmpty);
    v("nested", x.Nested);
  }
};

namespace {

std::string EncodeText(std::string_view s) {
  std::string out;
  detail::AppendString(out, s);
  return out;
}

TEST(JsonWrite, EscapesTexts) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text/ok", "\"plain text/ok\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      // Valid multi-byte text stays as it is, including U+FFFD itself.
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Every byte of an invalid sequence is one replacement.
      {"a\xff\xe2\x82\xc3\xa9", "\"a\\ufffd\\ufffd\\ufffd\xc3\xa9\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeText(c.in), c.want) << c.in;
  }
}

TEST(JsonWrite, OmitsEmptyFieldsAndWritesAbsentAsNull) {
  EXPECT_EQ(Encode(Outer{}), R"({"ratio":0,"items":null,"nested":{"name":""}})");

  Outer full;
  full.Text = "t";
  full.Flag = true;
  // The magnitude of this value does not fit in int64_t, so a writer that negates before printing
  // digits would overflow.
  full.Count = INT64_MIN;
  full.Ratio = 0.52;
  full.Tags = {"a", "b"};
  full.Items = std::vector<Inner>{{"x", 1}, {"y", 0}};
  // Present but with empty members: for an optional, kOmitEmpty looks at presence, so this is
  // written as {"name":""}.
  full.One = Inner{};
  full.Nested = {"n", -2};
  EXPECT_EQ(Encode(full),
            R"({"text":"t","flag":true,"count":-9223372036854775808,"ratio":0.52,)"
            R"("tags":["a","b"],"items":[{"name":"x","n":1},{"name":"y"}],)"
            R"("one":{"name":""},"nested":{"name":"n","n":-2}})");

  Outer empty_list;
  empty_list.Items.emplace();  // present but empty: not null
  EXPECT_EQ(Encode(empty_list), R"({"ratio":0,"items":[],"nested":{"name":""}})");
}

TEST(JsonWrite, DoublesInShortestForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{0, "0"}, {0.52, "0.52"}, {1.5, "1.5"}, {-3, "-3"}, {1e-7, "1e-7"},
               {1e21, "1e+21"}, {123456789, "123456789"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    std::string out;
    detail::AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
    // The text must read back to exactly the same double. That is why 0.1 + 0.2 needs all 17
    // digits: "0.3" would be a different value.
    double back = 0;
    ASSERT_TRUE(detail::ParseDouble(out, back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(JsonRead, DecodesTexts) {
  struct Case {
    std::string in;  // the JSON text literal
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u0041\u003C")", "\xc3\xa9" "A<"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Lone or misordered surrogate halves are one U+FFFD each; the escape
      // after a lone high half is read on its own.
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      // Invalid UTF-8: one U+FFFD per bad byte.
      {"\"a\xff\xe2\x82" "b\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\x7f\"", "\xc3\xa9\x7f"},
  };
  for (const auto& c : cases) {
    auto got = Decode<std::string>(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A match may differ in byte length: the long s spelling of "seq" takes four bytes and the Kelvin
// spelling of "key" five, so unequal sizes alone cannot rule a key out.
TEST(JsonRead, MatchesKeysWithoutRegardToCase) {
  struct Case {
    std::string key;
    std::string name;
    bool want;
  } cases[] = {
      {"seq", "seq", true},
      {"SEQ", "seq", true},
      {"Seq", "seq", true},
      {"\xc5\xbf" "eq", "seq", true},         // U+017F long s folds to "S"
      {"\xe2\x84\xaa" "ey", "key", true},     // U+212A Kelvin sign folds to "K"
      {"\xc4\xb0" "d", "id", true},           // U+0130 lowers to "i"
      {"GRANT_PUBLIC_KEY", "grant_public_key", true},
      {"se", "seq", false},
      {"seqq", "seq", false},
      {"seq ", "seq", false},
      {"", "seq", false},
      {"\xef\xbf\xbd", "seq", false},
      {"s\xc3\xa9q", "seq", false},
      {"grant-public-key", "grant_public_key", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::KeyMatches(c.key, c.name), c.want) << c.key << " vs " << c.name;
  }
}

TEST(JsonRead, FillsRecords) {
  auto got = Decode<Outer>(
      R"( {"TEXT":"a","flag":true,"count":-7,"ratio":1e-3,"tags":["x","y"],)"
      R"("items":[{"name":"i","n":2}],"one":{"name":"o"},"nested":{"name":"n"},)"
      R"("unknown":{"deep":[1,{"z":null},"s",true]}} )");
  ASSERT_TRUE(got.ok()) << got.error().message();
  Outer want;
  want.Text = "a";
  want.Flag = true;
  want.Count = -7;
  want.Ratio = 0.001;
  want.Tags = {"x", "y"};
  want.Items = std::vector<Inner>{{"i", 2}};
  // The input gives no "n" here, so the member keeps its initial 0.
  want.One = Inner{"o", 0};
  want.Nested = {"n", 0};
  EXPECT_EQ(*got, want);
}

TEST(JsonRead, NullsAndRepeatedKeys) {
  Outer start;
  start.Text = "keep";
  start.Count = 5;
  start.Tags = {"t"};
  start.Items = std::vector<Inner>{{"i", 1}};
  start.One = Inner{"o", 1};
  start.Nested = {"n", 1};

  // null leaves texts, numbers and records alone and clears lists and
  // optionals.
  Outer v = start;
  // DecodeInto returns an error that tests true on failure, the opposite sense of ok() on the
  // result of Decode.
  ASSERT_FALSE(DecodeInto(
      R"({"text":null,"count":null,"flag":null,"ratio":null,"nested":null,)"
      R"("tags":null,"items":null,"one":null})",
      v));
  Outer want = start;
  want.Tags.clear();
  want.Items.reset();
  want.One.reset();
  EXPECT_EQ(v, want);

  // A repeated key decodes into what the first one left: a record merges,
  // list elements are reused, the later scalar wins.
  auto got = Decode<Outer>(
      R"({"count":1,"Count":2,"nested":{"name":"a","n":3},"nested":{"name":"b"},)"
      R"("items":[{"name":"x","n":4},{"name":"y"}],"items":[{"name":"z"}],)"
      R"("tags":["a","b"],"tags":["c"]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Count, 2);
  // The second object has no "n", so the 3 from the first one survives.
  EXPECT_EQ(got->Nested, (Inner{"b", 3}));
  // The second list shrinks the result to one element, and that element is the old first one: its
  // name becomes "z" and its n stays 4.
  EXPECT_EQ(got->Items, (std::vector<Inner>{{"z", 4}}));
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"c"}));
}

// The path runs from the top record to the field without list positions, but the record named in
// front is the innermost one, hence "Inner.items.n". The number itself is quoted only when the
// target is numeric and cannot hold it, as with 1.5 for int64 or 1e400 for float64.
TEST(JsonRead, TypeErrorsNameTheField) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"text":1})", "json: cannot unmarshal number into Go struct field Outer.text of type string"},
      {R"({"flag":"x"})", "json: cannot unmarshal string into Go struct field Outer.flag of type bool"},
      {R"({"count":true})", "json: cannot unmarshal bool into Go struct field Outer.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.count of type int64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Outer.ratio of type float64"},
      {R"({"ratio":[]})", "json: cannot unmarshal array into Go struct field Outer.ratio of type float64"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field Outer.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Outer.tags of type string"},
      {R"({"items":"x"})", "json: cannot unmarshal string into Go struct field Outer.items of type []t.Inner"},
      {R"({"items":[1]})", "json: cannot unmarshal number into Go struct field Outer.items of type t.Inner"},
      {R"({"items":[{"n":"1"}]})", "json: cannot unmarshal string into Go struct field Inner.items.n of type int64"},
      {R"({"one":"x"})", "json: cannot unmarshal string into Go struct field Outer.one of type t.Inner"},
      {R"({"nested":{"name":false}})", "json: cannot unmarshal bool into Go struct field Inner.nested.name of type string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type t.Outer"},
      // The first type error is the one reported.
      {R"({"text":1,"flag":2})", "json: cannot unmarshal number into Go struct field Outer.text of type string"},
  };
  for (const auto& c : cases) {
    auto got = Decode<Outer>(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
  // Reading goes on after a type error, so a later field is still read
  // and a later syntax error still wins.
  Outer v;
  // The record is filled in place, so after an error it may hold some of the new values.
  EXPECT_TRUE(DecodeInto(R"({"text":1,"count":9})", v));
  EXPECT_EQ(v.Count, 9);
  EXPECT_EQ(Decode<Outer>(R"({"text":1,"count":})").error().message(),
            "invalid character '}' looking for beginning of value");
}

TEST(JsonRead, BoundsNestingDepth) {
  // For depth 3 this gives {"x":[[]]}: one object and two arrays. Depth must be at least 1. Outer
  // has no field "x", so the limit is checked on a value that is being skipped.
  auto nested = [](int depth) {
    // The top-level object counts as one level.
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(Decode<Outer>(nested(kMaxDepth)).ok());
  auto deep = Decode<Outer>(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");

  // These objects are never closed. The depth error must therefore come at the brace that goes too
  // deep, before the end of input can be reported.
  std::string objects;
  for (int i = 0; i < kMaxDepth + 5; ++i) {
    objects += "{\"a\":";
  }
  EXPECT_EQ(Decode<Outer>(objects).error().message(), "invalid character '{' exceeded max depth");
}

TEST(JsonRead, RefusesInputOverTheLimit) {
  // This text is exactly 14 bytes long, so the limit itself is still allowed; one more letter
  // makes 15 and fails.
  EXPECT_TRUE(Decode<Outer>(R"({"text":"abc"})", Mode::kWhole, 14).ok());
  auto got = Decode<Outer>(R"({"text":"abcd"})", Mode::kWhole, 14);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "json: input of 15 bytes exceeds the limit of 14 bytes");
}

// Input with nothing but white space gives "EOF", while input that ends inside a value, be it a
// literal, a number or an escape, gives "unexpected EOF". In the last row the first value is
// complete, so its type error is reported and the trailing x is not.
TEST(JsonRead, FirstValueModeIgnoresWhatFollows) {
  struct Case {
    std::string in;
    std::string want_error;  // empty: success
    // Compared only in rows that expect success; the error rows leave it at 0.
    int64_t count = 0;
  } cases[] = {
      {R"({"count":1} {"count":2})", "", 1},
      {R"({"count":1}garbage)", "", 1},
      {"\n {\"count\":3}", "", 3},
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {R"({"count":1)", "unexpected EOF"},
      {"{\"count\":nu", "unexpected EOF"},
      {"{\"count\":1e", "unexpected EOF"},
      {"{\"text\":\"a\\", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"count":"1"} x)", "json: cannot unmarshal string into Go struct field Outer.count of type int64"},
  };
  for (const auto& c : cases) {
    auto got = Decode<Outer>(c.in, Mode::kFirstValue);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->Count, c.count);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.want_error) << c.in;
    }
  }
}

}  // namespace
}  // namespace kestro::json
