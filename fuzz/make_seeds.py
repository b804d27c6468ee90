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
