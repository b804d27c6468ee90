/*
 * Builds framed tables and titles as strings for a terminal. Render first measures all cells it
 * will show, then has rule and row append the lines using those column widths. Measuring and
 * padding both go through DisplayWidth, which counts terminal cells instead of bytes; the borders
 * line up only while the two agree. Escape sequences are added around text that is already padded,
 * so styling does not affect the layout.
 */
#include "cmd/util/table.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kestro::util {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The reset ends every attribute, so each styled piece stands alone and styles cannot be nested.
void styledAppend(std::string& out, std::string_view text, std::string_view style, bool styled) {
  if (styled) out += style;
  out += text;
  if (styled) out += kReset;
}

// Takes a string because a box-drawing glyph is several bytes in UTF-8 and does not fit a char.
std::string repeat(std::string_view glyph, std::size_t n) {
  std::string s;
  s.reserve(glyph.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += glyph;
  return s;
}

// A horizontal line: left, then each column's run of "─" joined by mid,
// then right; all in the border style.
void rule(std::string& out, const std::vector<std::size_t>& widths, std::string_view left, std::string_view mid,
          std::string_view right, bool styled) {
  std::string line(left);
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) line += mid;
    // The two extra glyphs cover the blank on either side of a cell, so a column of width 4 gets a
    // run of 6.
    line += repeat("─", widths[c] + 2);
  }
  line += right;
  styledAppend(out, line, kFaint, styled);
}

// One row of cells between "│" borders; header cells are bold.
void row(std::string& out, const std::vector<std::size_t>& widths, const std::vector<std::string>& cells,
         bool header, bool styled) {
  static const std::string kEmpty;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    styledAppend(out, "│", kFaint, styled);
    const std::string& text = c < cells.size() ? cells[c] : kEmpty;
    // The subtraction is unsigned and cannot wrap, because widths[c] is the maximum over these
    // same cells. For "a" in a column of width 4 this gives one blank, the text and 4 - 1 + 1 = 4
    // blanks, 6 cells in all, as in the rule.
    std::string cell = " " + text + std::string(widths[c] - DisplayWidth(text) + 1, ' ');
    if (header) {
      styledAppend(out, cell, kBold, styled);
    } else {
      out += cell;
    }
  }
  styledAppend(out, "│", kFaint, styled);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past at least one byte even on malformed input, so the loop ends; c is then
    // negative.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      ++width;  // shown as a replacement character
      continue;
    }
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || c == 0x200B || c == 0x200C ||
        c == 0x200D || c == 0xFEFF) {
      continue;
    }
    // Two wide characters such as "日本" count as 4 cells although they take 6 bytes.
    const auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

std::string Render(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                   bool styled) {
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) {
    widths[c] = DisplayWidth(headers[c]);
    for (const auto& r : rows) {
      if (c < r.size()) widths[c] = std::max(widths[c], DisplayWidth(r[c]));
    }
  }

  std::string out;
  rule(out, widths, "┌", "┬", "┐", styled);
  out += '\n';
  row(out, widths, headers, true, styled);
  out += '\n';
  rule(out, widths, "├", "┼", "┤", styled);
  for (const auto& r : rows) {
    // The line end goes before each row, so an empty table still gets its bottom border on a line
    // of its own.
    out += '\n';
    row(out, widths, r, false, styled);
  }
  out += '\n';
  rule(out, widths, "└", "┴", "┘", styled);
  return out;
}

std::string Title(std::string_view text, bool styled) {
  std::string out;
  styledAppend(out, text, kBold, styled);
  return out;
}

bool StyleEnabled() {
  const char* noColor = std::getenv("NO_COLOR");
  // Only emptiness matters: NO_COLOR=0 turns styling off as well.
  return ::isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
}

}  // namespace kestro::util
