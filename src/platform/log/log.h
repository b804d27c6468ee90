// The process's one structured logger. Every line goes to the standard
// error stream in one write, so lines from different threads never
// interleave:
//   2026/12/15 16:50:04 INFO Routing table updated seq=8 routes=3
// Values are bare unless empty or holding a blank, "=", a double quote or a
// non-printable character; then they are quoted with escapes.
// The HTTP servers' own lines ("http: proxy error: ...") use Plain(): the same
// date and time prefix, no level word.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kestro::log {

enum class Level { Info, Warn, Error };

// One key=value attribute. Errors are written as their message.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, size_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}

  std::string_view key;
  std::string value;
};

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Info, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Warn, m, a); }
inline void Err(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Error, m, a); }

// A plain-format line: date, time, then the text as it stands.
void Plain(std::string_view line);

// Formats a line without writing it (no trailing newline). For tests.
std::string FormatLine(Level level, std::string_view message, std::initializer_list<Attr> attrs);

// Replaces where lines go (tests capture them); nullptr restores stderr.
// The sink gets each whole line including its final "\n".
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Replaces the clock that stamps lines (tests fix the time); nullptr
// restores the system clock. The stamp is in local time.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

}  // namespace kestro::log
