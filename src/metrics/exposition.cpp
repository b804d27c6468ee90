// The text exposition format, gzip, and the scrape handler's answer.
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "metrics/metrics.h"

namespace kestro::metrics {
namespace {

// The format is line-based, so a raw newline would break a sample or a HELP line in two. The
// double quote is escaped only for label values, which are themselves quoted; HELP text passes
// false.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

// name{labels,extra="value"} <value>\n
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, std::string_view extraName,
                  std::string_view extraValue, std::string_view value) {
  out += name;
  out += suffix;
  // With no labels at all the braces are left out, giving "name value".
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    // Shared by the loop and the extra pair, so the comma is right whether or not there were
    // labels before it: {code="200",le="0.5"} or just {le="0.5"}.
    bool first = true;
    for (const LabelPair& l : labels) {
      if (!first) {
        out += ',';
      }
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) {
        out += ',';
      }
      out += extraName;
      out += "=\"";
      appendEscaped(out, extraValue, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Only a is lowered, and only its ASCII letters, so b must be given in lower case.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

// A quality value of zero: "0", "0." or "0.000".
bool isZeroQuality(std::string_view q) {
  if (q.empty() || q[0] != '0') {
    return false;
  }
  q.remove_prefix(1);
  if (q.empty()) {
    return true;
  }
  // "0.5" passes this test and fails on the 5 below; "00" is turned away here and so does not
  // count as zero.
  if (q[0] != '.') {
    return false;
  }
  q.remove_prefix(1);
  return q.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

std::string FormatFloat(double v) {
  if (v == 0) {
    return "0";  // also for -0
  }
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // The shortest digits that read back, as d.ddde±xx.
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that round-trip. A double needs about
  // 24 characters at most in this form, so the buffer cannot run out and res.ec is not examined.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = s.front() == '-';
  if (neg) {
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  // With a single digit, as in "5e-03", the e is at index 1 and there is no fraction to copy. In
  // "2.5e-01" it is at index 3, and digits becomes "25".
  if (e > 2) {
    digits.append(s.substr(2, e - 2));
  }
  std::string_view es = s.substr(e + 1);
  bool expNeg = es.front() == '-';
  // from_chars does not accept a leading plus, so the sign is taken off by hand.
  if (es.front() == '-' || es.front() == '+') {
    es.remove_prefix(1);
  }
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (expNeg) {
    exp = -exp;
  }

  const int nd = static_cast<int>(digits.size());
  // Zero or negative for values below 1: 0.005 has digits "5", exp -3 and dp -2.
  const int dp = exp + 1;  // digits before the decimal point
  std::string out;
  if (neg) {
    out += '-';
  }
  // 999999 has exp 5 and stays plain, while 1000000 has exp 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // The exponent has at least two digits, as printf writes it.
    if (a < 10) {
      out += '0';
    }
    out += std::to_string(a);
    return out;
  }
  if (dp > 0) {
    // Zeros fill the places beyond the known digits: 10 has digits "1" and dp 2, which gives "10".
    for (int i = 0; i < dp; ++i) {
      out += i < nd ? digits[static_cast<std::size_t>(i)] : '0';
    }
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // A negative i stands for a zero between the point and the first digit. For 0.005, i runs from
    // -2 to 0 and adds "0", "0" and "5" after "0.".
    for (int i = dp; i < nd; ++i) {
      out += i < 0 ? '0' : digits[static_cast<std::size_t>(i)];
    }
  }
  return out;
}

std::string Encode(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      if (f.type != MetricType::Histogram) {
        appendSample(out, f.name, "", m.labels, "", "", FormatFloat(m.value));
        continue;
      }
      // The counts arrive already cumulative, so they are written as they are, in the order given.
      for (const Bucket& b : m.buckets) {
        appendSample(out, f.name, "_bucket", m.labels, "le", FormatFloat(b.upperBound),
                     std::to_string(b.cumulativeCount));
      }
      // m.buckets holds finite bounds only. The closing +Inf bucket equals the total count, which
      // is why m.count is written both here and as _count.
      appendSample(out, f.name, "_bucket", m.labels, "le", "+Inf", std::to_string(m.count));
      appendSample(out, f.name, "_sum", m.labels, "", "", FormatFloat(m.sum));
      appendSample(out, f.name, "_count", m.labels, "", "", std::to_string(m.count));
    }
  }
  return out;
}

std::string Exposition(const Registry& registry) {
  std::vector<MetricFamily> families = registry.Gather();
  return Encode(families);
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits, +16 for a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start compression");
  }
  // deflateBound is the most the whole input can compress to under the settings just made, so it
  // has to follow deflateInit2. With that much room, one deflate call with Z_FINISH can complete
  // the stream and no loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  // The cast is there because next_in is declared non-const by default; deflate only reads from
  // it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer from the bound to the bytes produced. total_out is read before deflateEnd, and
  // deflateEnd comes before the throw, so the compressor's memory is released on failure too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("gzip: compression failed");
  }
  return out;
}

// For "br, gzip;q=0" the first part is skipped by name, the second matches but its parameter marks
// it refused, and the result is false. A "*" coding does not count as gzip.
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    // header is advanced before the part is examined, so the continue below cannot loop on the
    // same part.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);

    std::size_t semi = part.find(';');
    if (!equalsFold(trim(part.substr(0, semi)), "gzip")) {
      continue;
    }
    bool refused = false;
    // Each turn drops the text up to the last semicolon and looks at the next parameter;
    // parameters other than q are passed over.
    while (semi != std::string_view::npos) {
      part = part.substr(semi + 1);
      semi = part.find(';');
      std::string_view param = trim(part.substr(0, semi));
      std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && equalsFold(trim(param.substr(0, eq)), "q") &&
          isZeroQuality(trim(param.substr(eq + 1)))) {
        refused = true;
      }
    }
    // A refused gzip does not end the search; a later gzip entry in the list can still accept.
    if (!refused) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

namespace {

// The raw pointers lead to series owned by requests, so they are valid as long as that family
// lives. They spare the usual status codes a lookup on each scrape.
struct HandlerMetrics {
  std::shared_ptr<CounterVec> requests;
  Counter* ok;
  Counter* failed;
  Counter* unavailable;
  std::shared_ptr<Gauge> inFlight;
};

// The function-local static makes creation and registration happen once, even when the first calls
// come from several threads at the same time.
const HandlerMetrics& handlerMetrics() {
  static const HandlerMetrics hm = [] {
    HandlerMetrics m;
    m.requests = std::make_shared<CounterVec>(
        Opts{"promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code."},
        std::vector<std::string>{"code"});
    // WithLabelValues, not Reserve, so that these three series are exported with 0 before any
    // scrape is counted.
    m.ok = &m.requests->WithLabelValues({"200"});
    m.failed = &m.requests->WithLabelValues({"500"});
    m.unavailable = &m.requests->WithLabelValues({"503"});
    m.inFlight = std::make_shared<Gauge>(
        Opts{"promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served."});
    for (std::shared_ptr<const Collector> c :
         {std::shared_ptr<const Collector>(m.requests), std::shared_ptr<const Collector>(m.inFlight)}) {
      // A failure here, such as a name registered twice, is a programming error, so the process
      // stops.
      if (Error e = DefaultRegistry().Register(std::move(c))) {
        std::fprintf(stderr, "metrics: %s\n", e.message().c_str());
        std::abort();
      }
    }
    return m;
  }();
  return hm;
}

}  // namespace

void RegisterHandlerMetrics() { (void)handlerMetrics(); }

ScrapeResult Scrape(const Registry& registry, std::string_view acceptEncoding) {
  try {
    ScrapeResult r;
    r.contentType = std::string(kTextContentType);
    r.body = Exposition(registry);
    if (AcceptsGzip(acceptEncoding)) {
      r.body = Gzip(r.body);
      r.contentEncoding = "gzip";
    }
    return r;
  } catch (const std::exception& e) {
    // Starts from a fresh result, so nothing set before the exception, such as the content type,
    // ends up in the error answer.
    ScrapeResult r;
    r.status = 500;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::string("An error has occurred while serving metrics:\n\n") + e.what() + "\n";
    return r;
  }
}

ScrapeResult Scrape(std::string_view acceptEncoding) {
  // Comes before the gathering, so that even the first scrape contains the handler's own metrics.
  const HandlerMetrics& hm = handlerMetrics();
  // Raised before the registry is read, so the gauge in the answer includes the scrape that
  // produces it.
  hm.inFlight->Inc();
  ScrapeResult r = Scrape(DefaultRegistry(), acceptEncoding);
  // Counted once the body is built, so a scrape does not appear in its own counter values, only in
  // those of a later one.
  switch (r.status) {
    case 200:
      hm.ok->Inc();
      break;
    case 500:
      hm.failed->Inc();
      break;
    case 503:
      hm.unavailable->Inc();
      break;
    default:
      hm.requests->WithLabelValues({std::to_string(r.status)}).Inc();
  }
  hm.inFlight->Dec();
  return r;
}

}  // namespace kestro::metrics
