// The process-wide logger. Lines are built whole, then written to the
// standard error stream with one write under a mutex, so that lines from
// different threads never interleave or split.
#include "platform/log/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/text/text.h"

namespace kestro::log {

namespace {

struct State {
  std::mutex mu;
  Sink sink;
  Clock clock;
};

State& Global() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

std::chrono::system_clock::time_point Now() {
  State& st = Global();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.clock ? st.clock() : std::chrono::system_clock::now();
}

// "2006/01/02 15:04:05 " in local time.
void AppendStamp(std::string& out, std::chrono::system_clock::time_point when) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  const time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Whether a key or value must be quoted to read back unambiguously: empty,
// or holding a blank, "=", a double quote, a control character, invalid
// UTF-8 or a character that is not printable. A backslash alone does not
// force quoting, nor does DEL.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) {
    return true;
  }
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) {
        return true;
      }
      ++i;
      continue;
    }
    auto [r, width] = text::DecodeRune(s, i);
    if (r == 0xFFFD || !text::IsPrint(r)) {
      return true;
    }
    i += width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

const char* LevelWord(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string line) {
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  State& st = Global();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.sink) {
    st.sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

std::string Format(Level level, std::string_view message, std::initializer_list<Attr> attrs,
                   std::chrono::system_clock::time_point when) {
  std::string out;
  out.reserve(64 + message.size());
  AppendStamp(out, when);
  out += LevelWord(level);
  out.push_back(' ');
  out += message;
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    AppendText(out, a.value);
  }
  return out;
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  return Format(level, message, attrs, Now());
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Emit(Format(level, message, attrs, Now()));
}

void Plain(std::string_view line) {
  std::string out;
  out.reserve(24 + line.size());
  AppendStamp(out, Now());
  out += line;
  Emit(std::move(out));
}

void SetSink(Sink sink) {
  State& st = Global();
  std::lock_guard<std::mutex> lock(st.mu);
  st.sink = std::move(sink);
}

void SetClock(Clock clock) {
  State& st = Global();
  std::lock_guard<std::mutex> lock(st.mu);
  st.clock = std::move(clock);
}

}  // namespace kestro::log
