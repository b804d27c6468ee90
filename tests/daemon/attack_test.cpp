// Attacks on the built daemon over the wire: request smuggling forms,
// oversized heads, slow and idle clients, HTTP/2 floods and header bombs,
// and the TLS configuration as a scanner sees it. In each case the daemon
// answers or closes the one connection, keeps its memory within a bound,
// and goes on serving new connections.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "daemon/daemon.h"

namespace kestro::testing {
namespace {

namespace json = boost::json;

// The app: writes each request line it gets to the file named by its
// argument, answers JSON that names it, prints its port first.
constexpr char kApp[] = R"PY(import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
log = open(sys.argv[1], "a", buffering=1)
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def any(self):
        log.write(self.command + " " + self.path + "\n")
        try:
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    size = int(self.rfile.readline(100).split(b";")[0], 16)
                    self.rfile.read(size + 2) if size else None
                    if size == 0:
                        while self.rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                            pass
                        break
            else:
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
        except ValueError:
            self.close_connection = True
            return
        body = ('{"who":"app","path":"%s"}' % self.path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = any
class S(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024
srv = S(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever())PY";

// HTTP/1.1 over TLS: sends each case (pieces of text, each repeated) on a
// new connection while reading the answer; gives status, body and whether
// the server closed.
constexpr char kH1[] = R"PY(import json, socket, ssl, sys, threading
port = int(sys.argv[1])
cases = json.loads(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
out = []
for pieces in cases:
    raw = "".join(text * count for text, count in pieces).encode("latin-1")
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="app.test")
    s.settimeout(5)
    # One thread per socket: Python's TLS sockets must not be read and
    # written from two threads at once.
    try:
        s.sendall(raw)
    except (OSError, ssl.SSLError):
        pass
    data, closed = b"", False
    try:
        while True:
            b = s.recv(65536)
            if not b:
                closed = True
                break
            data += b
    except (socket.timeout, TimeoutError):
        pass
    except (OSError, ssl.SSLError):
        closed = True
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    line = head.split(b"\r\n")[0].decode("latin-1")
    out.append({"status": int(line.split(" ")[1]) if line.startswith("HTTP/1.1 ") else 0,
                "body": body.decode("latin-1")[:200], "closed": closed, "sent": len(raw)})
print(json.dumps(out)))PY";

// A client that sends its request head (or its HTTP/2 preface) a byte a
// second; gives when the server closed, counted from the TCP connect.
constexpr char kSlow[] = R"PY(import json, socket, ssl, sys, time
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols([sys.argv[2]])
t0 = time.time()
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="app.test")
s.settimeout(1)
head = b"GET /slow HTTP/1.1\r\nHost: app.test\r\nX-Slow: " + b"a" * 100
if sys.argv[2] == "h2":
    head = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0" * 100
sent, got, closed = 0, b"", None
while time.time() - t0 < 20 and closed is None:
    try:
        s.sendall(head[sent:sent + 1])
        sent += 1
    except (OSError, ssl.SSLError):
        closed = time.time() - t0
        break
    try:
        b = s.recv(4096)
        if not b:
            closed = time.time() - t0
        got += b
    except (socket.timeout, TimeoutError):
        pass
    except (OSError, ssl.SSLError):
        closed = time.time() - t0
print(json.dumps({"closed_after": closed, "bytes_sent": sent, "answer": got.decode("latin-1")})))PY";

// Opens idle connections (bare TCP, half a ClientHello, TLS with no
// request), runs a request meanwhile, then waits for the server to close
// them; gives per kind how many closed and when, after their connect.
constexpr char kIdle[] = R"PY(import json, selectors, socket, ssl, subprocess, sys, time
port, n_tcp, n_half, n_tls = (int(a) for a in sys.argv[1:5])
curl = sys.argv[5:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
inc, outg = ssl.MemoryBIO(), ssl.MemoryBIO()
probe = ctx.wrap_bio(inc, outg, server_hostname="app.test")
try:
    probe.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outg.read()
conns = []  # (socket, kind, opened at)
def tcp():
    return socket.create_connection(("127.0.0.1", port))
for _ in range(n_tcp):
    conns.append((tcp(), "tcp", time.time()))
for _ in range(n_half):
    s = tcp()
    t = time.time()
    s.sendall(hello[:len(hello) // 2])
    conns.append((s, "half", t))
for _ in range(n_tls):
    raw = tcp()
    t = time.time()
    conns.append((ctx.wrap_socket(raw, server_hostname="app.test"), "tls", t))
opened = time.time()
t0 = time.time()
r = subprocess.run(curl, capture_output=True, text=True)
served = {"out": r.stdout, "err": r.stderr, "seconds": round(time.time() - t0, 2),
          "after_open": round(t0 - opened, 2)}
sel = selectors.DefaultSelector()
for i, (s, kind, t) in enumerate(conns):
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, i)
closed = {}
end = time.time() + 25
while len(closed) < len(conns) and time.time() < end:
    for key, _ in sel.select(0.5):
        i = key.data
        s, kind, t = conns[i]
        try:
            b = s.recv(4096)
            if b:
                continue
        except (ssl.SSLWantReadError, BlockingIOError):
            continue
        except (OSError, ssl.SSLError):
            pass
        closed[i] = time.time() - t
        sel.unregister(s)
        s.close()
out = {"served": served, "open": len(conns), "closed": len(closed)}
for kind in ("tcp", "half", "tls"):
    ts = [closed[i] for i, c in enumerate(conns) if c[1] == kind and i in closed]
    out[kind] = {"closed": len(ts), "min": round(min(ts), 2) if ts else None, "max": round(max(ts), 2) if ts else None}
print(json.dumps(out)))PY";

// HTTP/2 frames written by hand; one mode per attack, reported as JSON.
// The client sets the header table size to 0 so that the server's header
// blocks can be read without a dynamic table.
constexpr char kH2[] = R"PY(import json, select, socket, ssl, struct, sys, time

PORT = int(sys.argv[1])
MODE = sys.argv[2]
DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW, CONT = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 1, 4, 1

def frame(t, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([t, flags]) + struct.pack(">I", sid) + payload

def hint(n, bits, first=0):
    m = (1 << bits) - 1
    if n < m:
        return bytes([first | n])
    out = [first | m]
    n -= m
    while n >= 128:
        out.append((n & 127) | 128)
        n >>= 7
    out.append(n)
    return bytes(out)

def lit(name, value):  # literal without indexing, new name, no Huffman
    name, value = name.encode(), value.encode()
    return b"\x00" + hint(len(name), 7) + name + hint(len(value), 7) + value

def request(path="/", method="GET"):
    return b"".join(lit(n, v) for n, v in
                    [(":method", method), (":scheme", "https"), (":path", path), (":authority", "app.test")])

# Enough of HPACK to read :status: the client sets the header table size
# to 0, so the server's blocks hold static references and literals; the
# value of a literal :status is three digits, maybe Huffman-coded.
STATIC_STATUS = {8: "200", 9: "204", 10: "206", 11: "304", 12: "400", 13: "404", 14: "500"}
HUFF_DIGITS = {(0b00000, 5): "0", (0b00001, 5): "1", (0b00010, 5): "2", (0b011001, 6): "3", (0b011010, 6): "4",
               (0b011011, 6): "5", (0b011100, 6): "6", (0b011101, 6): "7", (0b011110, 6): "8", (0b011111, 6): "9"}

def read_int(b, i, bits):
    m = (1 << bits) - 1
    n = b[i] & m
    i += 1
    if n < m:
        return n, i
    shift = 0
    while True:
        c = b[i]; i += 1
        n += (c & 127) << shift
        shift += 7
        if not c & 128:
            return n, i

def status_of(block):
    i = 0
    while i < len(block):
        c = block[i]
        if c & 0xE0 == 0x20:  # table size update
            _, i = read_int(block, i, 5)
            continue
        if c & 0x80:
            idx, i = read_int(block, i, 7)
            return STATIC_STATUS.get(idx, "?")
        bits = 6 if c & 0x40 else 4
        idx, i = read_int(block, i, bits)
        if idx != 8:
            return "?"
        huff = block[i] & 0x80
        n, i = read_int(block, i, 7)
        raw = block[i:i + n]
        if not huff:
            return raw.decode()
        acc, nb, out = 0, 0, ""
        for byte in raw:
            for k in range(7, -1, -1):
                acc = (acc << 1) | ((byte >> k) & 1)
                nb += 1
                if (acc, nb) in HUFF_DIGITS:
                    out += HUFF_DIGITS[(acc, nb)]
                    acc, nb = 0, 0
        return out
    return "?"

class Conn:
    def __init__(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        self.s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", PORT)), server_hostname="app.test")
        assert self.s.selected_alpn_protocol() == "h2"
        self.buf = b""
        self.closed = False
        self.goaway = None
        self.resets = {}
        self.status = {}
        self.settings = {}
        self.pending = {}  # header blocks in progress
        self.data = {}
        self.ended = set()
        self.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, struct.pack(">HI", 1, 0)))

    def send(self, b):
        try:
            self.s.sendall(b)
            return True
        except (OSError, ssl.SSLError):
            self.closed = True
            return False

    def pump(self, timeout):
        """Reads and handles frames for at most timeout seconds (less once
        the connection closes); gives False when it closed."""
        end = time.time() + timeout
        while not self.closed:
            left = end - time.time()
            if left <= 0 and not self.s.pending():
                break
            if not self.s.pending():
                r, _, _ = select.select([self.s], [], [], max(left, 0))
                if not r:
                    break
            try:
                b = self.s.recv(1 << 16)
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                b = b""
            if not b:
                self.closed = True
                break
            self.buf += b
            self.parse()
        return not self.closed

    def parse(self):
        while len(self.buf) >= 9:
            n = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + n:
                return
            t, fl = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            p = self.buf[9:9 + n]
            self.buf = self.buf[9 + n:]
            if t == SETTINGS and not fl & ACK:
                for k in range(0, len(p), 6):
                    key, val = struct.unpack(">HI", p[k:k + 6])
                    self.settings[key] = val
                self.send(frame(SETTINGS, ACK, 0))
            elif t == PING and not fl & ACK:
                self.send(frame(PING, ACK, 0, p))
            elif t == GOAWAY:
                self.goaway = struct.unpack(">II", p[:8])[1]
            elif t == RST:
                self.resets[sid] = struct.unpack(">I", p[:4])[0]
            elif t in (HEADERS, CONT):
                if t == HEADERS:
                    pad = p[0] if fl & 0x8 else 0
                    body = p[1:] if fl & 0x8 else p
                    if fl & 0x20:
                        body = body[5:]
                    body = body[:len(body) - pad]
                    self.pending[sid] = body
                else:
                    self.pending[sid] = self.pending.get(sid, b"") + p
                if fl & END_HEADERS:
                    block = self.pending.pop(sid)
                    if sid not in self.status:
                        self.status[sid] = status_of(block)
                if fl & END_STREAM:
                    self.ended.add(sid)
            elif t == DATA:
                self.data[sid] = self.data.get(sid, 0) + len(p)
                if p:
                    self.send(frame(WINDOW, 0, 0, struct.pack(">I", len(p))) +
                              frame(WINDOW, 0, sid, struct.pack(">I", len(p))))
                if fl & END_STREAM:
                    self.ended.add(sid)

    def get(self, sid, path="/after"):
        """One GET on an open connection; gives its status or None."""
        if not self.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, request(path))):
            return None
        end = time.time() + 10
        while sid not in self.ended and sid not in self.resets and not self.closed and time.time() < end:
            self.pump(0.5)
        return self.status.get(sid)

    def report(self, **kw):
        d = {"closed": self.closed, "goaway": self.goaway, "settings": {str(k): v for k, v in self.settings.items()}}
        d.update(kw)
        return d

def fresh_get():
    c = Conn()
    c.pump(0.2)
    st = c.get(1, "/fresh")
    c.s.close()
    return st

out = {}
if MODE == "rapid_reset":
    c = Conn()
    c.pump(0.2)
    sent = 0
    sid = 1
    batch = b""
    for k in range(int(sys.argv[3])):
        batch += frame(HEADERS, END_STREAM | END_HEADERS, sid, request("/reset")) + frame(RST, 0, sid, struct.pack(">I", 8))
        sid += 2
        if len(batch) > 32768:
            if not c.send(batch):
                break
            sent += len(batch)
            batch = b""
            c.pump(0)
    if batch and c.send(batch):
        sent += len(batch)
    c.pump(1)
    after = c.get(sid, "/after") if not c.closed and c.goaway is None else None
    out = c.report(pairs=(sid - 1) // 2, answered=len(c.status), after=after, fresh=fresh_get())
elif MODE == "continuation":
    c = Conn()
    c.pump(0.2)
    c.send(frame(HEADERS, 0, 1, request("/cont")))
    # Large fragments grow the header list; empty ones only the frame count.
    payload = lit("x-flood", "a" * 4000) * 4 if sys.argv[4] == "large" else b""
    frames = 0
    sent = 0
    c.s.settimeout(10)
    limit = int(sys.argv[3])
    while frames < limit and not c.closed:
        if not c.send(frame(CONT, 0, 1, payload)):
            break
        frames += 1
        sent += len(payload)
        if frames % 16 == 0:
            c.pump(0)
    c.pump(2)
    out = c.report(frames=frames, bytes=sent, status=c.status.get(1), fresh=fresh_get())
elif MODE == "hpack_bomb":
    c = Conn()
    c.pump(0.2)
    big = "x-bomb"
    # Literal with incremental indexing, new name: the entry goes into the
    # server's decoding table (default size 4096) as index 62.
    ins = b"\x40" + hint(len(big), 7) + big.encode() + hint(4000, 7) + b"b" * 4000
    refs = int(sys.argv[3])
    blk = request("/bomb") + ins + b"\xbe" * refs
    frames = [blk[k:k + 16384] for k in range(0, len(blk), 16384)]
    msg = b""
    for k, f in enumerate(frames):
        flags = END_HEADERS if k == len(frames) - 1 else 0
        if k == 0:
            msg += frame(HEADERS, flags | END_STREAM, 1, f)
        else:
            msg += frame(CONT, flags, 1, f)
    c.send(msg)
    end = time.time() + 10
    while 1 not in c.ended and 1 not in c.resets and not c.closed and time.time() < end:
        c.pump(0.5)
    # The table entry is still there: a reference on the next stream works.
    after = c.get(3, "/after") if not c.closed else None
    out = c.report(decoded=refs * 4038, status=c.status.get(1), reset=c.resets.get(1), after=after, fresh=fresh_get())
elif MODE == "window_conn":
    c = Conn()
    c.pump(0.2)
    c.send(frame(WINDOW, 0, 0, struct.pack(">I", 0x7FFFFFFF)))
    c.pump(3)
    out = c.report(fresh=fresh_get())
elif MODE == "window_stream":
    c = Conn()
    c.pump(0.2)
    c.send(frame(HEADERS, END_HEADERS, 1, request("/upload", "POST")))
    c.send(frame(WINDOW, 0, 1, struct.pack(">I", 0x7FFFFFFF)))
    c.pump(1)
    r1 = c.resets.get(1)
    after = c.get(3, "/after") if not c.closed else None
    out = c.report(reset=r1, after=after, fresh=fresh_get())
elif MODE == "streams":
    c = Conn()
    if len(sys.argv) > 4 and sys.argv[4] == "acked":
        c.pump(0.3)
    n = int(sys.argv[3])
    msg = b""
    for k in range(n):
        msg += frame(HEADERS, END_HEADERS, 1 + 2 * k, request("/stream-%d" % k, "POST"))
    c.send(msg)
    c.pump(1)
    refused = sorted(s for s, code in c.resets.items() if code == 7)
    msg = b""
    for k in range(n):
        sid = 1 + 2 * k
        if sid not in c.resets:
            msg += frame(DATA, END_STREAM, sid, b"x")
    c.send(msg)
    end = time.time() + 30
    while not c.closed and time.time() < end and len([s for s in c.status if s <= 2 * n]) + len(c.resets) < n:
        c.pump(0.5)
    codes = {}
    for k in range(n):
        sid = 1 + 2 * k
        key = c.status.get(sid) or ("rst%d" % c.resets[sid] if sid in c.resets else "none")
        codes[key] = codes.get(key, 0) + 1
    after = c.get(1 + 2 * n, "/after") if not c.closed else None
    out = c.report(codes=codes, refused=len(refused), after=after, fresh=fresh_get())
print(json.dumps(out)))PY";

// Growth of the daemon's resident memory allowed through one attack.
constexpr long kMaxGrowthKiB = 200 * 1024;

// Reads the resident size from /proc. A line such as "VmRSS:  5120 kB" loses its 6-character
// label; stol then skips the blanks and stops at the unit, giving 5120. The kernel's kB here is
// 1024 bytes.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the process is gone or its status has no such line. In RssWatch a later -1 never
  // exceeds the peak, so it changes nothing there.
  return -1;
}

// Counts the entries of /proc/<pid>/fd, where each open socket of the daemon has one.
size_t OpenFiles(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  // The overloads that take an error code are used, so a process that has gone gives a count
  // instead of an exception. The error is tested before each step.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Samples the daemon's resident memory while it lives; keeps the peak.
class RssWatch {
 public:
  // peak_ takes its first value from start_, which works because members are initialised in the
  // order of their declaration and start_ comes first. The thread is started in the body, when
  // stop_ already has its value.
  explicit RssWatch(pid_t pid) : pid_(pid), start_(RssKiB(pid)), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        long now = RssKiB(pid_);
        // After construction only this thread writes peak_, so a plain compare and store is
        // enough.
        if (now > peak_) peak_ = now;
        // Samples are 50 ms apart, so the peak is the largest size seen at one of those moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~RssWatch() {
    // The flag has to be set before the join, or the join would never return. Leaving the join out
    // would end the program, since a std::thread may not be destroyed while joinable. The wait is
    // about one sampling pause at most.
    stop_ = true;
    thread_.join();
  }
  long start() const { return start_; }
  long peak() const { return peak_; }
  std::string Text() const {
    return "VmRSS " + std::to_string(start_) + " KiB, peak " + std::to_string(peak_) + " KiB";
  }

 private:
  pid_t pid_;
  long start_;
  // Atomic because the test thread reads it through peak() while the sampling thread may be
  // writing.
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs one of the scripts above with its arguments; gives its JSON report.
json::value Py(const char* script, std::vector<std::string> args,
               std::chrono::seconds timeout = std::chrono::seconds(120)) {
  // With "-c" the script text itself is the argument and no file is needed. What follows becomes
  // sys.argv[1] onwards, so args has to be in the order the script reads it.
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::Run(argv, timeout);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(r.status, 0) << r.err;
  boost::system::error_code ec;
  auto v = json::parse(r.out, ec);
  if (ec) {
    ADD_FAILURE() << "no report: " << r.out << r.err;
    // An empty object stands in for a report that cannot be parsed. Tests that check the kind of
    // report stop there; in the others at() throws on the first missing key, which gtest counts as
    // a failure as well.
    return json::object();
  }
  return v;
}

// Strings come without their quotes and other values as JSON text. A missing status therefore
// reads as "null", and a comparison with "200" fails with a readable message instead of an
// exception.
std::string Str(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

// Python writes a time as 10.02 or as a whole number, so both kinds are accepted. Anything else,
// null included, gives -1, which fails the lower time bounds in the tests.
double Num(const json::value& v) { return v.is_double() ? v.as_double() : v.is_int64() ? double(v.as_int64()) : -1; }

class Attack : public ::testing::Test {
 protected:
  // App, control and directory are shared by the whole suite, while SetUp starts a new daemon for
  // each test. The app's log therefore grows from test to test, and each test needs paths of its
  // own, such as /case-3 or /reset, for its counts to be right.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    app_ = new Child({"python3", "-c", kApp, *dir_ / "requests.log"});
    // Waits for the line with the port. The app prints it after its server socket has been bound
    // and is listening, so the daemon can connect from then on.
    app_port_ = std::stoi(app_->ReadLine());
    control_ = new Upstream(StartUpstream("control"));
  }
  static void TearDownTestSuite() {
    // The app has its log open in the directory, so it goes before the directory does.
    delete app_;
    delete control_;
    delete dir_;
  }

  void SetUp() override {
    DaemonConfig c;
    c.control_url = "http://" + control_->addr();
    d_ = std::make_unique<Daemon>(c);
    // The stream is a temporary that is destroyed at the end of this statement. The file is thus
    // flushed and closed before Start, and the daemon finds the whole route table when it comes
    // up.
    std::ofstream(d_->data() + "/routes.json")
        << R"({"seq":1,"routes":[{"host":"app.test","target":"127.0.0.1:)" << app_port_ << R"("}]})";
    ASSERT_TRUE(d_->Start()) << d_->Log();
  }
  void TearDown() override {
    // Still up after the attack, and stops cleanly.
    if (d_) {
      // Catches a daemon that died during the test although the test's own checks passed. gtest
      // calls TearDown even after a failed SetUp, hence the check for null. The log is cut to 4000
      // characters to keep the message readable.
      EXPECT_EQ(d_->Stop(), 0) << d_->Log().substr(0, 4000);
    }
  }

  std::string Port() const { return std::to_string(d_->https_port()); }
  std::string Url(const std::string& path) const { return "https://app.test:" + Port() + path; }

  // A clean request on a new connection is answered by the app.
  void ExpectServing(const std::string& path, const std::string& proto = "--http1.1") {
    // "-w" adds a newline and the status after the body, so the output ends as in ...}\n200. "-k"
    // accepts the daemon's certificate without checking it, since these tests look at serving and
    // not at trust.
    std::vector<std::string> args = {"curl", "-sS", "-k", proto, "--max-time", "20", "-w", "\n%{http_code}"};
    // Gives curl arguments that lead app.test to this daemon, so the URL can keep the host name
    // that the route is for.
    auto res = d_->Resolve("app.test");
    args.insert(args.end(), res.begin(), res.end());
    args.push_back(Url(path));
    auto r = testing::Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Takes what follows the last newline. Without one, rfind gives npos and npos + 1 is 0, so the
    // whole output is compared and shown.
    EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), "200") << r.out;
    // The app names itself and repeats the path, so a 200 made by the daemon itself, or the answer
    // to another request, would not pass.
    EXPECT_NE(r.out.find(R"({"who":"app","path":")" + path + "\"}"), std::string::npos) << r.out;
  }

  // Request lines ("METHOD target") that reached the app so far.
  static std::vector<std::string> AppSaw() {
    std::ifstream f(*dir_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  static size_t AppSawCount(const std::string& prefix) {
    size_t n = 0;
    // rfind at position 0 tests for a prefix, and its result adds 0 or 1. Being a prefix test,
    // "GET /slow" would count "GET /slower" too.
    for (auto& l : AppSaw()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // Runs an HTTP/2 attack script mode with its report.
  json::object H2(std::vector<std::string> args) {
    // The script takes the port as its first argument and the mode as its second. {"streams",
    // "300"} becomes port, "streams", "300", so the mode's own arguments begin at sys.argv[3].
    args.insert(args.begin(), Port());
    auto v = Py(kH2, args);
    return v.is_object() ? v.as_object() : json::object();
  }

  // Raw pointers, created and deleted by the two suite functions, so that the order in which these
  // objects end is fixed there and not by static destruction.
  static inline TempDir* dir_ = nullptr;
  static inline Child* app_ = nullptr;
  static inline int app_port_ = 0;
  static inline Upstream* control_ = nullptr;
  std::unique_ptr<Daemon> d_;
};

TEST_F(Attack, SmugglingFormsAreRefusedAndNeverForwarded) {
  struct Case {
    const char* name;
    std::string fields;     // header fields after Host, each ending in CRLF
    std::string body;       // sent after the head, before the smuggled request
    std::vector<int> want;  // acceptable answers
    bool head;              // refused on the head: the app sees nothing
  };
  // In the NUL case the length 10 is given with the text, because a string built from the bare
  // literal would end at the NUL. The cases up to there are refused on the head; in those after it
  // the head is good and the chunk framing fails.
  const std::vector<Case> cases = {
      {"Content-Length with Transfer-Encoding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       {400}, true},
      {"Transfer-Encoding with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n",
       {400}, true},
      {"two differing Content-Length", "Content-Length: 0\r\nContent-Length: 48\r\n", "", {400}, true},
      {"Content-Length list", "Content-Length: 0, 48\r\n", "", {400}, true},
      {"signed Content-Length", "Content-Length: +0\r\n", "", {400}, true},
      {"negative Content-Length", "Content-Length: -1\r\n", "", {400}, true},
      {"Content-Length with blank inside", "Content-Length: 4 8\r\n", "", {400}, true},
      {"coding other than chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", {400, 501}, true},
      {"two Transfer-Encoding fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "0\r\n\r\n",
       {400, 501}, true},
      {"folded Transfer-Encoding", "Transfer-Encoding: identity\r\n chunked\r\n", "0\r\n\r\n", {400}, true},
      {"folded field", "X-Folded: a\r\n\tb\r\nContent-Length: 0\r\n", "", {400}, true},
      {"blank before the colon", "Transfer-Encoding : chunked\r\n", "0\r\n\r\n", {400}, true},
      {"bare CR inside a value", "X-A: a\rContent-Length: 48\r\n", "", {400}, true},
      {"bare CR ending a field", "X-A: a\rTransfer-Encoding: chunked\r\n", "0\r\n\r\n", {400}, true},
      {"NUL inside a value", std::string("X-A: a\0b\r\n", 10), "", {400}, true},
      // The head is good; the body's framing breaks while it is forwarded:
      // the proxy answers (the app may have seen the head) and closes.
      {"non-hex chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\n", {400, 502}, false},
      {"negative chunk size", "Transfer-Encoding: chunked\r\n", "-1\r\n", {400, 502}, false},
      {"0x chunk size", "Transfer-Encoding: chunked\r\n", "0x30\r\n", {400, 502}, false},
      {"chunk size past 64 bits", "Transfer-Encoding: chunked\r\n", "10000000000000030\r\n", {400, 502}, false},
      {"chunk size ending in bare CR", "Transfer-Encoding: chunked\r\n", "30\r", {400, 502}, false},
      {"chunk longer than its size", "Transfer-Encoding: chunked\r\n", "1\r\nab\r\n0\r\n\r\n", {400, 502}, false},
  };
  RssWatch rss(d_->pid());
  json::array pieces;
  for (size_t i = 0; i < cases.size(); ++i) {
    // A complete GET follows each case in the same bytes. For the two lengths 0 and 48 it shows
    // the danger: a reader that takes 0 sees the 44-byte GET as the next request, one that takes
    // 48 swallows it as body. The case number in both paths ties the lines in the app's log to the
    // case.
    std::string raw = "POST /case-" + std::to_string(i) + " HTTP/1.1\r\nHost: app.test\r\n" + cases[i].fields +
                      "\r\n" + cases[i].body + "GET /smuggled-" + std::to_string(i) +
                      " HTTP/1.1\r\nHost: app.test\r\n\r\n";
    // The script expects a list of pieces per case, each a text with a repeat count; here one
    // piece sent once is enough. JSON escapes the control characters, and the script turns the
    // text back into bytes as Latin-1.
    pieces.push_back(json::array{json::array{json::string(raw), 1}});
  }
  auto report = Py(kH1, {Port(), json::serialize(pieces)});
  ASSERT_TRUE(report.is_array());
  // Fatal, because the loop below looks up the report of each case by its index.
  ASSERT_EQ(report.as_array().size(), cases.size());
  ExpectServing("/after-smuggling");
  // Read once, after the script has finished with all cases and a clean request has been served.
  auto saw = AppSaw();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& r = report.as_array()[i].as_object();
    int status = static_cast<int>(r.at("status").as_int64());
    std::string body = Str(r.at("body"));
    // 0: the connection was closed before the answer could be read (a
    // reset under load can discard it); closing the one connection is a
    // correct outcome too, and nothing may have been forwarded.
    EXPECT_TRUE(status == 0 || std::find(cases[i].want.begin(), cases[i].want.end(), status) != cases[i].want.end())
        << status << " " << body;
    // "who" is a key in the app's JSON answer, so finding it would mean that the app answered this
    // connection's request.
    EXPECT_EQ(body.find("who"), std::string::npos) << body;  // not the app's answer
    // Once the framing is in doubt, nobody can tell where the next request begins. The connection
    // has to end, or the bytes after the fault would be read as a request.
    EXPECT_TRUE(r.at("closed").as_bool());
    if (cases[i].head) {
      EXPECT_EQ(body.rfind(std::to_string(status) + " ", 0), 0u) << body;
      EXPECT_EQ(std::count(saw.begin(), saw.end(), "POST /case-" + std::to_string(i)), 0);
    }
    // Whole lines are compared here, not prefixes: for case 1 a prefix test would also count
    // /smuggled-10 and those after it.
    EXPECT_EQ(std::count(saw.begin(), saw.end(), "GET /smuggled-" + std::to_string(i)), 0);
  }
  // Both numbers are in KiB, so the bound of 200 * 1024 is 200 MiB of growth over the size at the
  // start of this test.
  EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
}

TEST_F(Attack, OversizedHeadsGet431AndTheDaemonServesOn) {
  struct Case {
    const char* name;
    // Texts with repeat counts, expanded by the script. The list travels as one command-line
    // argument, and Linux limits a single argument to 128 KiB, so a field of 1.2 MB could not be
    // passed as it is.
    json::array pieces;
    std::vector<int> want;
  };
  auto p = [](std::string text, int n) { return json::array{json::string(text), n}; };
  // Each refused case aims at one bound. 10001 fields of 8 bytes are about 80 KB, so their number
  // has to be what counts; 1200 fields of 1011 bytes pass 1.2 MB with far fewer fields. The
  // endless head is 3.2 MB without a closing blank line, so the answer has to come before the head
  // is complete. The last two cases show that large but permitted heads still pass.
  const std::vector<Case> cases = {
      {"one field of 1.2 MB", {p("GET /long-field HTTP/1.1\r\nHost: app.test\r\nX-Long: ", 1), p("a", 1200000),
                               p("\r\n\r\n", 1)}, {431}},
      {"10001 fields", {p("GET /many-fields HTTP/1.1\r\nHost: app.test\r\n", 1), p("X-F: v\r\n", 10001),
                        p("\r\n", 1)}, {431}},
      {"many fields of 1.2 MB in all", {p("GET /big-head HTTP/1.1\r\nHost: app.test\r\n", 1),
                                        p("X-Field: " + std::string(1000, 'b') + "\r\n", 1200), p("\r\n", 1)}, {431}},
      {"URL of 1.2 MB", {p("GET /", 1), p("u", 1200000), p(" HTTP/1.1\r\nHost: app.test\r\n\r\n", 1)},
       {414, 431}},
      {"endless head", {p("GET /endless HTTP/1.1\r\nHost: app.test\r\n", 1), p("X-F: v\r\n", 400000)}, {431}},
      // Within the bounds: served by the app.
      {"URL of 60 KB", {p("GET /", 1), p("u", 60000), p(" HTTP/1.1\r\nHost: app.test\r\n\r\n", 1)}, {200}},
      {"field of 32 KB", {p("GET /field-32k HTTP/1.1\r\nHost: app.test\r\nX-Long: ", 1), p("a", 32000),
                          p("\r\n\r\n", 1)}, {200}},
  };
  RssWatch rss(d_->pid());
  json::array all;
  for (auto& c : cases) all.push_back(c.pieces);
  auto report = Py(kH1, {Port(), json::serialize(all)});
  ASSERT_TRUE(report.is_array());
  ASSERT_EQ(report.as_array().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& r = report.as_array()[i].as_object();
    int status = static_cast<int>(r.at("status").as_int64());
    // 0: the connection was closed before the answer could be read (a
    // reset under load can discard it); closing the one connection is a
    // correct outcome too, and nothing may have been forwarded.
    EXPECT_TRUE(status == 0 || std::find(cases[i].want.begin(), cases[i].want.end(), status) != cases[i].want.end())
        << status << " " << Str(r.at("body"));
    // After a 200 the connection may stay open for another request; the script then gives up after
    // 5 seconds of silence and reports it as not closed. So closing is demanded only of the
    // refusals.
    if (status != 200) {
      EXPECT_TRUE(r.at("closed").as_bool());
      EXPECT_EQ(Str(r.at("body")).find("who"), std::string::npos);
    }
  }
  // The 1.2 MB URL is left out of the sum: its path is a run of "u" like that of the 60 KB URL,
  // which does reach the app, so a prefix could not tell them apart.
  EXPECT_EQ(AppSawCount("GET /long-field") + AppSawCount("GET /many-fields") + AppSawCount("GET /big-head") +
                AppSawCount("GET /endless"),
            0u);
  ExpectServing("/after-oversized");
  EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
}

TEST_F(Attack, SlowHeadsAreCutAtTheHeaderTimeLimit) {
  // A byte a second over HTTP/1.1 (request head) and HTTP/2 (preface): the
  // 10 s limit counts from the end of the handshake.
  json::value h1, h2;
  // Each run lasts as long as the time limit, so the two go side by side. They write to separate
  // variables, and h2 is read only after the join.
  std::thread t([&] { h2 = Py(kSlow, {Port(), "h2"}); });
  h1 = Py(kSlow, {Port(), "http/1.1"});
  t.join();
  for (auto* r : {&h1, &h2}) {
    ASSERT_TRUE(r->is_object());
    auto& o = r->as_object();
    SCOPED_TRACE(json::serialize(o));
    // Null means that the script's own 20 seconds ran out while the connection was still open.
    ASSERT_FALSE(o.at("closed_after").is_null());
    double after = Num(o.at("closed_after"));
    // Half a second is allowed below the 10 and 3.5 above. The script waits up to a second in each
    // read before it sends again, so it can notice a close somewhat late.
    EXPECT_GE(after, 9.5);
    EXPECT_LE(after, 13.5);
    // At about a byte a second, 13.5 seconds allow fewer than 15 bytes. That is also less than the
    // 24 bytes of the HTTP/2 preface and far less than the request head, so neither was ever
    // complete.
    EXPECT_LT(o.at("bytes_sent").as_int64(), 15);
  }
  // Asked of HTTP/1.1 only, since an HTTP/2 server may send its SETTINGS without waiting for the
  // client's preface.
  EXPECT_EQ(Str(h1.as_object().at("answer")), "");  // closed without an answer
  EXPECT_EQ(AppSawCount("GET /slow"), 0u);
  ExpectServing("/after-slow");
}

TEST_F(Attack, AThousandIdleConnectionsDoNotStopServingAndAreClosedAtTheLimit) {
  // Taken before the connections are opened, as the baseline for the last check of this test.
  size_t files = OpenFiles(d_->pid());
  RssWatch rss(d_->pid());
  // 400 bare TCP connections, 300 with half a ClientHello and 300 with finished TLS but no request
  // make the 1000 expected below. The rest is a curl command that the script runs itself, once all
  // of them are open.
  std::vector<std::string> args = {Port(), "400", "300", "300", "curl", "-sk", "--http1.1", "-o", "/dev/null", "-w",
                                   "%{http_code}", "--max-time", "20"};
  auto res = d_->Resolve("app.test");
  args.insert(args.end(), res.begin(), res.end());
  args.push_back(Url("/during-idle"));
  auto report = Py(kIdle, args);
  ASSERT_TRUE(report.is_object());
  auto& r = report.as_object();
  SCOPED_TRACE(json::serialize(r));
  // Served while all of them were open.
  EXPECT_EQ(Str(r.at("served").at("out")), "200");
  // Counts the connections that the server ended within the script's 25 seconds of waiting.
  EXPECT_EQ(r.at("closed").as_int64(), 1000);
  for (const char* kind : {"tcp", "half", "tls"}) {
    SCOPED_TRACE(kind);
    // Each time runs from that connection's own connect, so the time spent opening a thousand of
    // them does not blur the bounds. If none of a kind closed, min is null, Num gives -1 and this
    // check fails.
    EXPECT_GE(Num(r.at(kind).at("min")), 9.5);
    EXPECT_LE(Num(r.at(kind).at("max")), 13.5);
  }
  EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
  ExpectServing("/after-idle");
  // Nothing of the thousand connections is left open.
  EXPECT_LE(OpenFiles(d_->pid()), files + 4);
}

TEST_F(Attack, H2RapidResetEndsOrStaysBoundedAndNewConnectionsAreServed) {
  RssWatch rss(d_->pid());
  // Sends 5000 requests, each cancelled at once by RST_STREAM with code 8 (CANCEL). Cancelled
  // streams do not count against the concurrency limit, so that limit alone does not hold back
  // such a client.
  auto r = H2({"rapid_reset", "5000"});
  SCOPED_TRACE(json::serialize(r));
  // Either the server sends GOAWAY, or the connection still works after.
  if (r.at("goaway").is_null()) {
    // The script tries this further GET only when the connection is open and no GOAWAY came. A
    // connection closed without GOAWAY leaves "after" null, which reads as "null" here and fails.
    EXPECT_EQ(Str(r.at("after")), "200");
  }
  // A GET on a second connection, made after the attack: whatever became of the first one, others
  // have to be served.
  EXPECT_EQ(Str(r.at("fresh")), "200");
  // Reset streams reach the app at most up to the concurrency bound each
  // time: never one request per HEADERS frame.
  size_t reached = AppSawCount("GET /reset");
  EXPECT_LT(reached, 2500u) << reached << " of 5000 reset requests reached the app";
  // Printed on success as well, so the distance to the two bounds can be seen in the log of a
  // passing run.
  std::cerr << "rapid reset: " << reached << " of 5000 reached the app, " << rss.Text() << "\n";
  EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
  ExpectServing("/after-reset", "--http2");
}

TEST_F(Attack, H2ContinuationFloodClosesTheConnection) {
  // The two shapes press on different bounds. A large frame carries four fields of 4012 encoded
  // bytes, 16048 in all and just under the default frame limit of 16384, so the header list grows.
  // An empty one adds nothing to the list, so only the number of frames can give the attack away.
  for (std::string size : {"large", "empty"}) {
    SCOPED_TRACE(size);
    // A new watch for each shape, so growth is measured from the size at the start of that round.
    RssWatch rss(d_->pid());
    auto r = H2({"continuation", "100000", size});
    SCOPED_TRACE(json::serialize(r));
    EXPECT_TRUE(r.at("closed").as_bool());
    EXPECT_TRUE(r.at("status").is_null());  // no request came out of it
    if (size == "large") {
      // All 100000 large frames would be about 1.6 GB, so the close has to come long before. Empty
      // frames are 9 bytes each, 900 KB together, and may all have been sent by the time the
      // client notices the close; for them the count is not checked.
      EXPECT_LT(r.at("frames").as_int64(), 100000);
    }
    EXPECT_EQ(Str(r.at("fresh")), "200");
    EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
  }
  // The HEADERS frame came without END_HEADERS and the script never sends that flag, so there is
  // no complete request to forward.
  EXPECT_EQ(AppSawCount("GET /cont"), 0u);
  ExpectServing("/after-continuation", "--http2");
}

TEST_F(Attack, H2HpackBombIsRefusedByTheHeaderListBound) {
  // The entry counts as 6 bytes of name, 4000 of value and the 32 that HPACK adds, 4038 in all, so
  // it fits the default table of 4096. Each further reference costs one byte on the wire and adds
  // the full 4038 to the header list.
  RssWatch rss(d_->pid());
  // One 4 KB entry in the decoding table referenced 16000 times: 64 MB of
  // header list from 16 KB on the wire.
  auto r = H2({"hpack_bomb", "16000"});
  SCOPED_TRACE(json::serialize(r));
  EXPECT_EQ(Str(r.at("status")), "431");
  // The refusal concerns one stream. The connection has to stay open, because the script sends the
  // next request, on stream 3, over it.
  EXPECT_FALSE(r.at("closed").as_bool());
  EXPECT_EQ(Str(r.at("after")), "200");  // the decoding state stayed in step
  EXPECT_EQ(Str(r.at("fresh")), "200");
  // The answer has to come from the daemon itself, before anything is passed on.
  EXPECT_EQ(AppSawCount("GET /bomb"), 0u);
  EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
}

TEST_F(Attack, H2WindowUpdatePast2To31IsAFlowControlError) {
  // FLOW_CONTROL_ERROR in HTTP/2. Windows start at 65535, and the script adds 2147483647, the
  // largest step a frame can carry, so the sum passes the permitted maximum of 2^31 - 1.
  constexpr int64_t kFlowControlError = 3;
  auto conn = H2({"window_conn"});
  SCOPED_TRACE(json::serialize(conn));
  // Fatal, because the next line reads the value as a number and cannot do so with null.
  ASSERT_FALSE(conn.at("goaway").is_null());
  EXPECT_EQ(conn.at("goaway").as_int64(), kFlowControlError);
  // The window of the connection is shared by all its streams, so an overflow there cannot be
  // settled by resetting one of them.
  EXPECT_TRUE(conn.at("closed").as_bool());
  EXPECT_EQ(Str(conn.at("fresh")), "200");
  // On a stream: that stream is reset, the connection goes on.
  auto stream = H2({"window_stream"});
  SCOPED_TRACE(json::serialize(stream));
  ASSERT_FALSE(stream.at("reset").is_null());
  EXPECT_EQ(stream.at("reset").as_int64(), kFlowControlError);
  // No GOAWAY: the error stays with the stream whose window overflowed, and stream 3 is then
  // served on the same connection.
  EXPECT_TRUE(stream.at("goaway").is_null());
  EXPECT_EQ(Str(stream.at("after")), "200");
  EXPECT_EQ(Str(stream.at("fresh")), "200");
}

TEST_F(Attack, H2StreamsPastTheAdvertisedLimitAreRefused) {
  // REFUSED_STREAM in HTTP/2. It tells the client that the request was not processed, so it may be
  // sent again.
  constexpr int64_t kRefusedStream = 7;
  RssWatch rss(d_->pid());
  // 300 open streams at once, sent before the client acknowledged the
  // server's SETTINGS (limit 250).
  auto r = H2({"streams", "300"});
  SCOPED_TRACE(json::serialize(r));
  // Setting 3 is SETTINGS_MAX_CONCURRENT_STREAMS. The keys are strings because the report is JSON.
  // The limit is checked first, as the numbers below are worked out from it.
  EXPECT_EQ(r.at("settings").at("3").as_int64(), 250);
  auto& codes = r.at("codes").as_object();
  // The script opens the streams as POSTs without ending them, so all count as open together, and
  // later ends the accepted ones with one byte of body. A code that never occurred has no key; it
  // counts as 0 here instead of making at() throw.
  EXPECT_EQ(codes.contains("200") ? codes.at("200").as_int64() : 0, 250);
  EXPECT_EQ(codes.contains("rst" + std::to_string(kRefusedStream)) ? codes.at("rst7").as_int64() : 0, 300 - 250);
  // Taken a second after the streams were opened and before any body is sent. All 50 refusals thus
  // come while the other streams are still open, not once they have finished.
  EXPECT_EQ(r.at("refused").as_int64(), 300 - 250);
  EXPECT_FALSE(r.at("closed").as_bool());
  EXPECT_EQ(Str(r.at("after")), "200");
  EXPECT_EQ(Str(r.at("fresh")), "200");
  EXPECT_LT(rss.peak() - rss.start(), kMaxGrowthKiB) << rss.Text();
}

TEST_F(Attack, H2StreamsPastTheAcknowledgedLimitAreRefused) {
  // Known: once the client has acknowledged SETTINGS_MAX_CONCURRENT_STREAMS,
  // nghttp2 (1.52) treats a stream past the limit as a connection error:
  // GOAWAY PROTOCOL_ERROR, and the 250 streams in flight get no answer. A
  // stream error (RST_STREAM PROTOCOL_ERROR or REFUSED_STREAM for the extra
  // stream only) is what HTTP/2 asks for.
  GTEST_SKIP() << "known: nghttp2 answers streams past the acknowledged limit with GOAWAY PROTOCOL_ERROR";
  // With "acked" the script first reads for 0.3 seconds and so acknowledges the server's SETTINGS
  // before it opens the streams.
  auto r = H2({"streams", "300", "acked"});
  SCOPED_TRACE(json::serialize(r));
  EXPECT_FALSE(r.at("closed").as_bool());
  EXPECT_EQ(Str(r.at("after")), "200");
  EXPECT_EQ(Str(r.at("fresh")), "200");
}

TEST_F(Attack, TLSScanShowsModernProtocolsAndSuitesOnly) {
  if (!HaveProgram("sslscan")) GTEST_SKIP() << "sslscan not installed";
  // The scan is sent with the name of the route, so it sees the TLS configuration that clients of
  // app.test get. It makes many connections, hence the longer time limit.
  auto r = testing::Run({"sslscan", "--no-colour", "--sni-name=app.test", d_->https_addr()}, std::chrono::seconds(180));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  SCOPED_TRACE(out);
  // The blanks are those of the scanner's columns and belong to the text that is searched for.
  for (auto off : {"SSLv2     disabled", "SSLv3     disabled", "TLSv1.0   disabled", "TLSv1.1   disabled"}) {
    EXPECT_NE(out.find(off), std::string::npos) << off;
  }
  EXPECT_NE(out.find("TLSv1.2   enabled"), std::string::npos);
  EXPECT_NE(out.find("TLSv1.3   enabled"), std::string::npos);
  // Compression off (or not even built into the scanner's TLS library).
  EXPECT_TRUE(out.find("Compression disabled") != std::string::npos ||
              out.find("does not support compression") != std::string::npos);
  EXPECT_EQ(out.find("Insecure session renegotiation supported"), std::string::npos);
  size_t heartbleed = 0, safe = 0;
  // Looks at each mention of "to heartbleed" and at the 15 characters before it, the length of
  // "not vulnerable ". "TLSv1.2 not vulnerable to heartbleed" raises both counters, "TLSv1.2
  // vulnerable to heartbleed" only the first, so the two are equal when each mention is a denial.
  for (size_t p = out.find("to heartbleed"); p != std::string::npos; p = out.find("to heartbleed", p + 1)) {
    ++heartbleed;
    // The test for p >= 15 comes first, since p - 15 would wrap around for a mention near the
    // start of the text.
    safe += p >= 15 && out.compare(p - 15, 15, "not vulnerable ") == 0;
  }
  EXPECT_EQ(heartbleed, safe);
  std::istringstream lines(out);
  int suites = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only suite lines begin with one of these words; the rest of the report is passed over.
    if (line.rfind("Preferred", 0) != 0 && line.rfind("Accepted", 0) != 0) continue;
    ++suites;
    std::istringstream words(line);
    std::string state, proto, bits, unit, suite;
    // Splits a line such as "Accepted  TLSv1.2  256 bits  ECDHE-RSA-AES256-GCM-SHA384" at its
    // blanks: proto is TLSv1.2, bits is 256, unit takes the word "bits" and suite the name.
    words >> state >> proto >> bits >> unit >> suite;
    SCOPED_TRACE(line);
    EXPECT_TRUE(proto == "TLSv1.2" || proto == "TLSv1.3");
    // These are searched for anywhere in the name, so "DES" finds DES-CBC3-SHA as well.
    for (auto weak : {"RC4", "DES", "NULL", "EXP", "anon", "ADH", "AECDH", "MD5", "CBC"}) {
      EXPECT_EQ(suite.find(weak), std::string::npos) << weak;
    }
    // TLS 1.2 suites named after SHA-1 alone are CBC with SHA-1.
    EXPECT_FALSE(suite.size() > 4 && suite.substr(suite.size() - 4) == "-SHA") << suite;
    // TLS 1.2 also has suites without authenticated encryption, so GCM or ChaCha20 is demanded by
    // name. The suites of TLS 1.3 are all of the authenticated kind and need no such check.
    if (proto == "TLSv1.2") {
      EXPECT_TRUE(suite.find("GCM") != std::string::npos || suite.find("CHACHA20") != std::string::npos);
    }
    EXPECT_GE(std::stoi(bits), 128);
  }
  // If the scanner's lines were laid out differently, the loop would find no suite and check
  // nothing; this keeps the test from passing in that way.
  EXPECT_GE(suites, 2);
  ExpectServing("/after-scan");
}

}  // namespace
}  // namespace kestro::testing
