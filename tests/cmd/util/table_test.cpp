/*
 * Pins the text that Render and Title produce for the terminal. Plain tables are compared as whole
 * strings, which fixes borders, column widths and padding at once. The styled table is then
 * stripped of its escapes and compared with the plain one, so the layout is spelled out only in
 * the plain cases. The environment switch for styling is tested at the end.
 */
#include "cmd/util/table.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kestro::util {
namespace {

const std::vector<std::string> kHeaders = {"HOST", "TARGET"};

// Removes only escapes that end in "m", which set colour and weight; another kind of escape would
// stay and break the comparison.
std::string stripEscapes(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(Render, RoutesView) {
  // Neither Title nor Render ends its text with a newline, so the caller joins them.
  std::string out = Title("ROUTES (2), table seq 7", false) + "\n" +
                    Render(kHeaders, {{"app.example.com", "10.0.0.5:8080"}, {"b.example.com", "10.0.0.6:80"}}, false);
  EXPECT_EQ(out,
            "ROUTES (2), table seq 7\n"
            "┌─────────────────┬───────────────┐\n"
            "│ HOST            │ TARGET        │\n"
            "├─────────────────┼───────────────┤\n"
            "│ app.example.com │ 10.0.0.5:8080 │\n"
            "│ b.example.com   │ 10.0.0.6:80   │\n"
            "└─────────────────┴───────────────┘");
}

TEST(Render, WidestCellSetsTheColumn) {
  // The longest cell has 28 characters, and a blank on each side makes 30 dashes. In the second
  // column the header "TARGET" is the widest, giving 6 + 2.
  EXPECT_EQ(Render(kHeaders, {{"a", "b"}, {"a-very-long-host.example.com", "c"}}, false),
            "┌──────────────────────────────┬────────┐\n"
            "│ HOST                         │ TARGET │\n"
            "├──────────────────────────────┼────────┤\n"
            "│ a                            │ b      │\n"
            "│ a-very-long-host.example.com │ c      │\n"
            "└──────────────────────────────┴────────┘");
}

TEST(Render, HeaderOnlyShortRowsAndWideCharacters) {
  EXPECT_EQ(Render(kHeaders, {}, false),
            "┌──────┬────────┐\n"
            "│ HOST │ TARGET │\n"
            "├──────┼────────┤\n"
            "└──────┴────────┘");
  // A missing cell is empty and an extra one is left out.
  EXPECT_EQ(Render(kHeaders, {{"x"}, {"y", "z", "extra"}}, false),
            "┌──────┬────────┐\n"
            "│ HOST │ TARGET │\n"
            "├──────┼────────┤\n"
            "│ x    │        │\n"
            "│ y    │ z      │\n"
            "└──────┴────────┘");
  // Wide characters take two cells, accents over a letter none.
  EXPECT_EQ(Render({"H"}, {{"日本"}, {"e\u0301t\u00e9"}}, false),
            "┌──────┐\n"
            "│ H    │\n"
            "├──────┤\n"
            "│ 日本 │\n"
            "│ e\u0301t\u00e9  │\n"
            "└──────┘");
}

TEST(Render, StyledAddsOnlyEscapes) {
  const std::vector<std::vector<std::string>> rows = {{"a.example.com", "127.0.0.1:1"}};
  std::string styled = Render(kHeaders, rows, true);
  // Widths have to be worked out without the escapes, or the borders would differ here.
  EXPECT_EQ(stripEscapes(styled), Render(kHeaders, rows, false));
  EXPECT_NE(styled.find("\x1b[2m┌"), std::string::npos);   // faint border
  EXPECT_NE(styled.find("\x1b[1m HOST "), std::string::npos);  // bold header cell
  EXPECT_EQ(styled.find("\x1b[1m a.example.com"), std::string::npos);  // body cells plain
  // The text ends with a reset, so styling does not run into what is printed next.
  EXPECT_EQ(styled.substr(styled.size() - 4), "\x1b[0m");

  EXPECT_EQ(Title("PROXY p", true), "\x1b[1mPROXY p\x1b[0m");
  EXPECT_EQ(Title("PROXY p", false), "PROXY p");
}

TEST(StyleEnabled, NoColorTurnsItOff) {
  ::setenv("NO_COLOR", "1", 1);
  // A check that does not abort the test, so the variable is removed again even when it fails.
  EXPECT_FALSE(StyleEnabled());
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace kestro::util
