#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: a handful of valid and
nearly valid inputs per target, in each target's input layout (see the
comment at the top of each target). Needs python3 and the openssl command.
Run from anywhere; existing seeds of the same name are overwritten."""
import os
import ssl
import struct
import subprocess
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# api_json: selector byte (bit 0: first value of a body; (sel >> 1) % 5:
# 0 Table, 1 CertResp, 2 CertMaterial, 3 Status, 4 Route), then JSON.
TABLE = ('{"grant_public_key":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","admins":["admin@example.com"],'
         '"seq":7,"routes":[{"host":"app.example.com","target":"127.0.0.1:8080","app":"app"},'
         '{"host":"priv.example.com","target":"[::1]:9000","app":"priv","private":true,"access":["u@x"]}]}')
put("api_json", "table", b"\x00" + TABLE.encode())
put("api_json", "table-body", b"\x01" + TABLE.encode() + b"\n")
put("api_json", "table-null", b"\x00null")
put("api_json", "table-odd", b"\x00" + '{"SEQ":1,"seq":2,"routes":[],"x":{"y":[1.5e3,true,null]},"admins":["\\u00e9\\ud83d\\ude00\xff"]}'.encode("latin-1"))
put("api_json", "certresp", b"\x03" + b'{"material":{"cert_pem":"-----BEGIN CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n","key_pem":"k"}}\n')
put("api_json", "certresp-err", b"\x02" + b'{"err":"no certificate for that name","err_code":"no_cert"}')
put("api_json", "certmaterial", b"\x04" + b'{"cert_pem":"a\\u003cb","key_pem":"\\"q\\""}')
put("api_json", "status", b"\x06" + b'{"proxy_id":"local","version":"dev","control_url":"http://c","cluster_url":"unix:/s","connected":true,"table_seq":3,"routes":2,"certs_cached":1}')
put("api_json", "route", b"\x08" + b'{"host":"a","target":"b","private":false,"access":null}')

# config_yaml: the file.
put("config_yaml", "full", """# a full file
proxy-id: edge-1
control-url: https://control.internal:9443
cluster-url: 10.0.0.1:7443
cluster-cert-file: /c.pem
cluster-key-file: /c.key
cluster-ca-cert-file: /ca.pem
listen-https: 0.0.0.0:8443
listen-http: "[::]:8080"
listen-metrics: 127.0.0.1:9100
data-dir: /srv/proxy
""")
put("config_yaml", "scalars", "control-url: http://127.0.0.1:8080\nproxy-id: !!binary ZWRnZQ==\n"
    "listen-https: &a ':8443'\nlisten-http: *a\ndata-dir: |-\n  multi\n  line\nextra:\n  nested: [1, 2]\n")
put("config_yaml", "flow", "{control-url: http://127.0.0.1:8080, proxy-id: p}")
put("config_yaml", "duplicate", "proxy-id: a\ncontrol-url: http://c\nproxy-id: b\n")
put("config_yaml", "documents", "\ufeffcontrol-url: http://c\n---\nproxy-id: other\n...\n")
put("config_yaml", "wrong-kinds", "control-url: {a: b}\nproxy-id:\n  - x\nlisten-http: !!int abc\n")

# grant_cookie: flag byte (bit 0: TLS; bit 1: sign "app|user|expiry"),
# the token line, then one Cookie line per line.
put("grant_cookie", "signed", b"\x02app|alice@example.com|4102444800\n"
    b"__Host-kestro_app=app|alice|1|sig; theme=dark; kestro_app=x\nsid=\"a b\"; other=1")
put("grant_cookie", "expired", b"\x03app|bob|1600000000\n__Host-kestro_app=\"v\"")
put("grant_cookie", "unsigned", b"\x00app|user|4102444800|AAAA\nkestro_app=app|user|4102444800|AAAA; a=b")
put("grant_cookie", "no-grant", b"\x01x\nfoo=bar;  baz=\"q\" ; =bad; ok=1,2\n  ;;\n")

# tls_hello: the bytes a client sends first.
def hello(server_name, **kw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if kw.get("tls12"):
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if kw.get("alpn"):
        ctx.set_alpn_protocols(["h2", "http/1.1"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=server_name)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()

h = hello("app.example.com", alpn=True)
put("tls_hello", "sni-alpn", h)
put("tls_hello", "tls12", hello("a.test", tls12=True))
put("tls_hello", "no-sni", hello(None))
# The same hello cut into two records.
body = h[5:]
cut = len(body) // 3
put("tls_hello", "two-records", h[:3] + struct.pack(">H", cut) + body[:cut] +
    h[:3] + struct.pack(">H", len(body) - cut) + body[cut:])
put("tls_hello", "http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n")


# yamux_frame: 4 bytes of the largest data length, then frames.
def hdr(typ, flags, sid, length):
    return struct.pack(">BBHII", 0, typ, flags, sid, length)

put("yamux_frame", "frames", struct.pack(">I", 262144) + hdr(1, 1, 2, 0) + hdr(0, 0, 2, 5) + b"hello" +
    hdr(2, 1, 0, 7) + hdr(1, 4, 2, 0) + hdr(3, 0, 0, 0))
put("yamux_frame", "too-large", struct.pack(">I", 16) + hdr(0, 2, 1, 17) + b"x" * 17)
put("yamux_frame", "bad-version", struct.pack(">I", 1024) + b"\x01" + hdr(0, 0, 1, 0)[1:])

# yamux_session: largest read (0: all), flags (1: open a stream; 2: ping;
# 4: small accept backlog), then the peer's bytes.
put("yamux_session", "peer-stream", b"\x00\x00" + hdr(1, 1, 2, 0) + hdr(0, 0, 2, 5) + b"hello" + hdr(0, 4, 2, 0))
put("yamux_session", "ack-and-data", b"\x07\x03" + hdr(1, 2, 1, 0) + hdr(0, 0, 1, 3) + b"abc" + hdr(2, 2, 0, 1) +
    hdr(2, 1, 0, 99) + hdr(1, 4, 1, 0))
put("yamux_session", "window-and-rst", b"\x01\x01" + hdr(1, 2, 1, 65536) + hdr(1, 1, 2, 1000) + hdr(1, 8, 2, 0) +
    hdr(0, 1, 4, 2) + b"hi" + hdr(3, 0, 0, 0))
put("yamux_session", "backlog", b"\x00\x04" + b"".join(hdr(1, 1, i, 0) for i in range(2, 20, 2)))
put("yamux_session", "protocol-error", b"\x00\x00" + hdr(0, 1, 2, 300000) + hdr(1, 1, 3, 0))

# h1_parse: selector byte ((sel & 7) % 5: 0 request head and its end,
# 1 response head, 2 chunked body, 3 request target, 4 head end only;
# sel >> 3 sizes the pieces, or picks the method), then the input.
put("h1_parse", "request", b"\x00GET /a/b?c=d HTTP/1.1\r\nHost: example.com\r\nCookie: a=b\r\n"
    b"Transfer-Encoding: chunked\r\nTrailer: X-T\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nbody")
put("h1_parse", "request-10", b"\x08POST http://h:80/p%20q HTTP/1.0\nContent-Length: 5\nContent-Length: 5\n\nhello")
put("h1_parse", "response", b"\x01HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\n")
put("h1_parse", "response-head", b"\x09HTTP/1.0 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n")
put("h1_parse", "chunked", b"\x02" + b"5;ext=1\r\nhello\r\n0A\r\n0123456789\r\n0\r\nX-Sum: 15\r\nX-Other: a\r\n\r\nnext")
put("h1_parse", "chunked-lf", b"\x0a" + b"3\nabc\n0\n\n")
put("h1_parse", "target", b"\x03/path/%2Fx?q=1#f")
put("h1_parse", "target-connect", b"\x0bexample.com:443")
put("h1_parse", "head-end", b"\x04GET / HTTP/1.1\r\nA: b\r\n\n")

# h1_server: largest read (0: all), then the client's bytes.
put("h1_server", "pipelined", b"\x00GET / HTTP/1.1\r\nHost: a\r\n\r\nPOST /x HTTP/1.1\r\nHost: a\r\n"
    b"Content-Length: 5\r\n\r\nhelloGET /nobody HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
put("h1_server", "chunked", b"\x07POST /stream HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
    b"Trailer: X-T\r\n\r\n4\r\nwiki\r\n0\r\nX-T: 1\r\n\r\nGET /skip HTTP/1.1\r\nHost: a\r\n\r\n")
put("h1_server", "continue", b"\x00PUT /skip HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc")
put("h1_server", "hijack", b"\x03GET /hijack HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\n\r\nafter")
put("h1_server", "abort", b"\x00GET /abort HTTP/1.0\r\n\r\n")
put("h1_server", "bad", b"\x00GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n")

# h2_server: largest read (0: all), then the client's bytes: the preface,
# then frames whose header blocks are HPACK-encoded here.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(typ, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", typ, flags, sid) + payload


DATA, HEADERS, PRIORITY, RST, SETTINGS, PING, GOAWAY, WINDOW, CONT = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, PADDED, ACK = 1, 4, 8, 1


def hint(v, prefix, first=0):
    # An HPACK integer with a `prefix`-bit prefix, `first` holding the bits above it.
    top = (1 << prefix) - 1
    if v < top:
        return bytes([first | v])
    out = [first | top]
    v -= top
    while v >= 128:
        out.append(v % 128 + 128)
        v //= 128
    out.append(v)
    return bytes(out)


def hstr(v):
    v = v.encode() if isinstance(v, str) else v
    return hint(len(v), 7) + v


def indexed(i):
    return hint(i, 7, 0x80)


def literal(name, value, index=False):
    # A literal field: with incremental indexing, or without; `name` a
    # static table index or a new name.
    if isinstance(name, int):
        return hint(name, 6, 0x40) + hstr(value) if index else hint(name, 4) + hstr(value)
    return (b"\x40" if index else b"\x00") + hstr(name) + hstr(value)


def request(method, path, *extra):
    # :method, :scheme http, :path and :authority, then extra fields.
    m = {"GET": indexed(2), "POST": indexed(3)}.get(method) or literal(2, method)
    block = m + indexed(6) + (indexed(4) if path == "/" else literal(4, path)) + literal(1, "a.test", True)
    for f in extra:
        block += f if isinstance(f, bytes) else literal(f[0], f[1])
    return block


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window(sid, inc):
    return frame(WINDOW, 0, sid, struct.pack(">I", inc))


def rst(sid, code):
    return frame(RST, 0, sid, struct.pack(">I", code))


START = PREFACE + settings((2, 0), (4, 1 << 20)) + frame(SETTINGS, ACK, 0)
put("h2_server", "get", b"\x00" + START + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/")) +
    frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/nobody", ("user-agent", "seed"))) +
    frame(HEADERS, END_STREAM | END_HEADERS, 5, request("HEAD", "/interim")))
put("h2_server", "post-body", b"\x00" + START +
    frame(HEADERS, END_HEADERS, 1, request("POST", "/echo", (28, "11"), ("cookie", "a=b"), ("cookie", "c=d"))) +
    frame(DATA, 0, 1, b"hello ") + window(0, 1000) + window(1, 1000) + frame(DATA, END_STREAM, 1, b"world"))
put("h2_server", "trailers", b"\x07" + START +
    frame(HEADERS, END_HEADERS, 1, request("POST", "/stream", ("trailer", "x-sum, x-other"))) +
    frame(DATA, PADDED, 1, b"\x03abcd\x00\x00\x00") +
    frame(HEADERS, END_STREAM | END_HEADERS, 1, literal("x-sum", "4") + literal("x-other", "b")))
put("h2_server", "early-answer", b"\x05" + START +
    frame(HEADERS, END_HEADERS, 1, request("POST", "/early")) + frame(DATA, 0, 1, b"a" * 3000) +
    frame(HEADERS, END_HEADERS, 3, request("HEAD", "/stream")) + frame(DATA, 0, 3, b"b" * 300) +
    frame(DATA, END_STREAM, 1, b"c" * 3000) + frame(DATA, END_STREAM, 3, b""))
put("h2_server", "continuation", b"\x00" + START +
    frame(HEADERS, END_STREAM, 1, request("GET", "/a?b=c")[:5]) +
    frame(CONT, 0, 1, request("GET", "/a?b=c")[5:9]) +
    frame(CONT, END_HEADERS, 1, request("GET", "/a?b=c")[9:] + literal("x-test", "v")))
put("h2_server", "reset", b"\x03" + START +
    frame(HEADERS, END_HEADERS, 1, request("POST", "/skip")) + frame(DATA, 0, 1, b"x" * 100) + rst(1, 8) +
    frame(HEADERS, END_HEADERS, 3, request("POST", "/abort")) + frame(DATA, 0, 3, b"y" * 10) +
    frame(HEADERS, END_HEADERS | END_STREAM, 5, request("GET", "/short")) + rst(3, 0) + frame(DATA, 0, 3, b"late"))
put("h2_server", "ping-goaway", b"\x00" + START + frame(PING, 0, 0, b"12345678") +
    frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/stream")) + frame(PING, ACK, 0, b"87654321") +
    frame(PRIORITY, 0, 3, b"\x00\x00\x00\x01\x10") + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0) + b"bye") +
    frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/")))
put("h2_server", "large", b"\x00" + PREFACE + settings((4, 16384), (5, 16384)) +
    frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/large")) + window(0, 100000) + window(1, 50000) +
    settings((4, 200000)) + window(1, 1 << 20) + window(0, 1 << 20))
put("h2_server", "many-streams", b"\x00" + START +
    b"".join(frame(HEADERS, END_STREAM | END_HEADERS, i, request("GET", "/large")) for i in range(1, 8, 2)) +
    rst(1, 8) + rst(5, 8) +
    b"".join(frame(HEADERS, END_STREAM | END_HEADERS, i, request("GET", "/")) for i in range(9, 12, 2)) +
    rst(9, 8) + frame(HEADERS, END_STREAM | END_HEADERS, 13, request("GET", "/")))
put("h2_server", "oversize", b"\x00" + START +
    frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/", ("x-a", "a" * 3000), ("x-b", "b" * 3000))) +
    frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/")))
put("h2_server", "dynamic-table", b"\x00" + START +
    frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x3f\xe1\x1f" + request("GET", "/", literal("x-k", "v", True))) +
    frame(HEADERS, END_STREAM | END_HEADERS, 3,
          b"\x3f\xe1\x1f" + indexed(2) + indexed(6) + indexed(4) + indexed(63) + indexed(62) +
          b"\x10" + hstr("x-never") + hstr("n") +
          b"\x41\x8c\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab\x90\xf4\xff"))
put("h2_server", "bad", b"\x10" + START +
    frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/", ("connection", "close"))) +
    frame(HEADERS, END_HEADERS, 3, request("CONNECT", "/")) + frame(DATA, 0, 3, b"x") +
    frame(HEADERS, END_STREAM | END_HEADERS, 5, request("GET", "%zz")) +
    frame(HEADERS, END_STREAM | END_HEADERS, 7, request("POST", "/echo", (28, "3"))) +
    frame(HEADERS, END_STREAM | END_HEADERS, 9, request("GET", "/skip")) +
    frame(HEADERS, END_STREAM | END_HEADERS, 2, request("GET", "/")) + frame(DATA, 0, 0, b""))
put("h2_server", "half-preface", b"\x01" + PREFACE[:10])

# pem: the certificate text, NUL, the key text.
with tempfile.TemporaryDirectory() as tmp:
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=tmp, capture_output=True)

    def read(name):
        with open(os.path.join(tmp, name), "rb") as f:
            return f.read()

    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key")
    openssl("req", "-new", "-x509", "-key", "ec.key", "-subj", "/CN=app.example.com", "-days", "30", "-out", "ec.pem")
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", "ec.key", "-out", "ec8.key")
    openssl("genrsa", "-out", "rsa.key", "1024")
    openssl("req", "-new", "-x509", "-key", "rsa.key", "-subj", "/CN=r", "-days", "30", "-out", "rsa.pem")
    openssl("genpkey", "-algorithm", "ed25519", "-out", "ed.key")
    openssl("req", "-new", "-x509", "-key", "ed.key", "-subj", "/CN=e", "-days", "30", "-out", "ed.pem")
    put("pem", "ec-sec1", read("ec.pem") + b"\0" + read("ec.key"))
    put("pem", "ec-chain-pkcs8", read("ec.pem") + read("rsa.pem") + b"\0" + b"junk\n" + read("ec8.key"))
    put("pem", "rsa", read("rsa.pem") + b"\0" + read("rsa.key"))
    put("pem", "ed25519", read("ed.pem") + b"\0" + read("ed.key"))
    put("pem", "mismatch", read("ec.pem") + b"\0" + read("rsa.key"))
    put("pem", "headers", b"-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
        b"AAAA\n-----END EC PRIVATE KEY-----\n")

# tls_records: records of [type, byte to change, length (2 bytes), plaintext].
def rec(t, data, change=0):
    return bytes([t, change]) + struct.pack(">H", len(data)) + data


put("tls_records", "data", rec(23, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n") + rec(23, b"") + rec(21, b"\x01\x00"))
put("tls_records", "key-update", rec(23, b"x") + rec(22, b"\x18\x00\x00\x01\x01") + rec(23, b"after"))
put("tls_records", "padded", rec(0, b"abc\x17\x00\x00\x00") + rec(0, b"\x00\x00"))
put("tls_records", "alerts", rec(21, b"\x01\x5a") + rec(21, b"\x02\x28") + rec(21, b"\x02"))
put("tls_records", "forged", rec(23, b"hello", change=3))

# stats: /proc/meminfo or /proc/loadavg text, or an address.
put("stats", "meminfo", "MemTotal:        8048264 kB\nMemFree:          239812 kB\n"
    "MemAvailable:    4530372 kB\nBuffers:          363152 kB\nHugePages_Total:       0\n")
put("stats", "loadavg", "0.52 0.58 0.59 1/1145 2263814\n")
put("stats", "ipv6", "2001:db8::ffff:192.0.2.1")
put("stats", "ipv4", "192.0.2.1")
put("stats", "mapped", "::ffff:10.0.0.1")

# upstream_answer: selector byte (sel & 7: 0 GET, 1 HEAD, 2 POST, 3 POST
# with Expect: 100-continue, 4 GET with Te: trailers, 5 chunked PUT,
# 6 OPTIONS, 7 DELETE; bit 3: a second GET on the connection; bit 4: the
# transport asks for gzip), largest read (0: all), then the upstream's
# bytes.
def up(name, sel, chunk, data):
    put("upstream_answer", name, bytes([sel, chunk]) + (data if isinstance(data, bytes) else data.encode()))


up("plain", 0, 0, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello")
up("plain-twice", 8, 3, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Not Found\r\n"
   "Content-Length: 4\r\nConnection: close\r\n\r\ngone")
up("chunked-trailers", 4, 7, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, X-Count\r\n\r\n"
   "5\r\nhello\r\n3;ext=1\r\n, w\r\n0\r\nX-Sum: abc\r\nX-Count: 2\r\nX-Unannounced: 1\r\n\r\n")
up("interim", 0, 0, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
   "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
up("interim-too-many", 0, 0, "HTTP/1.1 103 Early Hints\r\n\r\n" * 6 + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
up("continue", 3, 0, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew")
up("continue-refused", 3, 5, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")
up("post-interim", 2, 0, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
up("no-content-body", 8, 0, "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nbodyHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")
up("not-modified-body", 0, 0, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"x\"\r\n\r\n0123456789")
up("head-body", 9, 0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
up("head-chunked", 1, 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
up("close-delimited", 0, 4, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end of the stream")
up("http10", 6, 0, "HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\n\r\nold")
up("cut-length", 0, 0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part")
up("cut-chunked", 5, 2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nonly")
up("cut-head", 0, 0, "HTTP/1.1 200 OK\r\nContent-Len")
up("bad-chunk", 0, 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")
up("bad-lengths", 0, 0, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd")
up("same-lengths", 8, 0, "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n\r\n")
up("length-and-chunked", 0, 0, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
   "3\r\nabc\r\n0\r\n\r\n")
up("bad-status", 0, 0, "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n")
up("bad-version", 7, 0, "HTTP/2.0 200 OK\r\n\r\n")
up("switch", 0, 0, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nframes")
up("hop-fields", 0, 0, "HTTP/1.1 200 OK\r\nConnection: close, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: 1\r\n"
   "Proxy-Authenticate: Basic\r\nUpgrade: h2c\r\nContent-Length: 1\r\n\r\nx")
up("event-stream", 0, 1, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 12\r\n\r\ndata: a\n\nxxx")
up("silent", 8, 0, "")

import gzip
GZ = gzip.compress(b"a body that was compressed " * 8, mtime=0)
up("gzip", 16 | 8, 9, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(GZ) + GZ +
   b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")
up("gzip-chunked-cut", 16, 0, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
   + b"%x\r\n" % (len(GZ) // 2) + GZ[:len(GZ) // 2] + b"\r\n0\r\n\r\n")
up("gzip-bad", 16, 0, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00garbage")
up("gzip-not-modified", 16 | 8, 0, "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\nETag: \"v1\"\r\n\r\n"
   "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n")
