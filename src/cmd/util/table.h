// Terminal rendering for the operator's views: a framed table and a title
// line, with optional bold/faint styling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::util {

// Renders a table framed in single light box-drawing lines:
//
//   ┌──────┬────────┐
//   │ HOST │ TARGET │
//   ├──────┼────────┤
//   │ a    │ b      │
//   └──────┴────────┘
//
// One column per header; each column is as wide as its widest cell (in
// terminal cells) plus one blank either side; texts are left-aligned. A row
// with fewer cells than headers is padded with empty cells, extra cells are
// left out. No lines between body rows, and no line end after the last
// line. With styled set, header cells are bold and lines faint (ANSI SGR);
// without it the text is the same, minus the escape sequences.
std::string Render(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                   bool styled);

// The text in the title style: bold when styled, else unchanged.
std::string Title(std::string_view text, bool styled);

// True when standard output is a terminal and NO_COLOR is unset or empty.
bool StyleEnabled();

// The number of terminal cells the text takes: East Asian wide and
// full-width characters take two, combining marks none, others one.
// Invalid UTF-8 bytes count one each.
std::size_t DisplayWidth(std::string_view text);

}  // namespace kestro::util
