// Setting a field: every earlier value of the name, in any case, gives way
// to one value at the place of the first; a new name goes to the end.
// Deleting: every field of the names, in any case; the rest keep their order.
// Comparing names: ASCII letters only fold, at every place of a long name.
#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "platform/http/header.h"

namespace kestro::http {
namespace {

std::string Dump(const Header& h) {
  std::string out;
  for (const auto& f : h) out += f.name + "=" + f.value + ";";
  return out;
}

TEST(FieldNames, CanonicalAndLowerFormsMatchTheByteAtATimeDefinition) {
  // Names of every length up to 40 from letters of both cases, digits, "-"
  // and a few other bytes (token or not), against the definitions: a token
  // of RFC 7230 characters; canonical: upper case at the start and after
  // "-", lower case elsewhere.
  auto token = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  auto upper = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  const std::string alphabet = "aZbYcXmM09--------_. :\x80\xff";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string name(rng() % 41, 'x');
    // Mostly names with nothing but letters, digits and "-".
    size_t pick = round % 4 == 0 ? alphabet.size() : alphabet.size() - 6;
    for (char& c : name) c = alphabet[rng() % pick];
    bool is_token = true;
    std::string canon = name, low = name;
    for (size_t i = 0; i < name.size(); ++i) {
      unsigned char c = name[i];
      is_token = is_token && token(c);
      canon[i] = i == 0 || name[i - 1] == '-' ? upper(c) : lower(c);
      low[i] = lower(c);
    }
    std::string a = name, b = name;
    ASSERT_EQ(CanonicalizeToken(a.data(), a.size()), is_token) << name;
    ASSERT_EQ(LowerToken(b.data(), b.size()), is_token) << name;
    if (is_token) {
      ASSERT_EQ(a, canon) << name;
      ASSERT_EQ(b, low) << name;
    }
  }
}

TEST(EqualFold, OnlyAsciiLettersFoldAtEveryPlace) {
  // Every pair of bytes against the byte-at-a-time definition, for lengths
  // that are read a byte, half-words or words at a time (the last word
  // overlapping), at the first, a middle and the last place.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (size_t n : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 18u}) {
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::string a(n, 'q'), b(n, 'Q');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          bool want = lower(x) == lower(y);
          if (EqualFold(a, b) != want) {
            ADD_FAILURE() << "length " << n << " at " << at << ": " << x << " vs " << y;
            return;
          }
        }
      }
    }
  }
  EXPECT_TRUE(EqualFold("X-Forwarded-Proto", "x-forwarded-PROTO"));
  EXPECT_FALSE(EqualFold("X-Forwarded-Proto", "X-Forwarded-Prot"));
  EXPECT_FALSE(EqualFold("Content-Length\x80", "Content-Length\xa0"));
  EXPECT_FALSE(EqualFold("@[`{", "`{@["));  // neighbours of the letters do not fold
}

TEST(HeaderSet, ReplacesEveryValueAtTheFirstPlace) {
  for (bool canonical : {false, true}) {
    SCOPED_TRACE(canonical ? "SetCanonical" : "Set");
    Header h;
    h.AddCanonical("X-Forwarded-For", "1.1.1.1");
    h.AddCanonical("Accept", "*/*");
    h.AddCanonical("X-FORWARDED-FOR", "2.2.2.2");
    h.AddCanonical("x-forwarded-for", "3.3.3.3");
    auto set = [&](std::string_view n, std::string_view v) {
      canonical ? h.SetCanonical(n, v) : h.Set(n, v);
    };
    set("X-Forwarded-For", "9.9.9.9");
    set("X-Forwarded-Proto", "https");
    EXPECT_EQ(Dump(h), "X-Forwarded-For=9.9.9.9;Accept=*/*;X-Forwarded-Proto=https;");
  }
  // Set puts a new name in canonical form; SetCanonical keeps it as given.
  Header h;
  h.Set("x-real-ip", "a");
  h.SetCanonical("X-Client-Ip", "b");
  EXPECT_EQ(Dump(h), "X-Real-Ip=a;X-Client-Ip=b;");
}

TEST(HeaderDel, AListRemovesEveryNameInAnyCaseAndKeepsTheRestInOrder) {
  Header h;
  h.AddCanonical("Forwarded", "for=1.1.1.1");
  h.AddCanonical("Accept", "*/*");
  h.AddCanonical("x-forwarded-for", "2.2.2.2");
  h.AddCanonical("X-Forwarded", "kept: not in the list");
  h.AddCanonical("X-FORWARDED-HOST", "a.test");
  h.AddCanonical("Cookie", "c=1");
  static constexpr std::string_view names[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host"};
  h.Del(names);
  EXPECT_EQ(Dump(h), "Accept=*/*;X-Forwarded=kept: not in the list;Cookie=c=1;");
  h.Del(std::span<const std::string_view>());
  EXPECT_EQ(h.size(), 3u);
}

}  // namespace
}  // namespace kestro::http
