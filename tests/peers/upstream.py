#!/usr/bin/env python3
"""A small HTTP/1.1 upstream for tests: it describes each request it gets as
JSON, echoes bodies, serves large answers and speaks an echo protocol after
an upgrade. Prints its port on the first line of standard output.

  upstream.py NAME [--port N]

Paths:
  /echo           answers with the request body (streamed back as read)
  /big?n=N        answers N bytes of a repeating pattern
  /status/CODE    answers CODE with the JSON description
  /slow           waits a second before answering
  /hang?s=S       waits S seconds before answering
  /close          answers, then closes the connection without saying so
  /hints?n=K      sends K interim answers (103, and 100 after them when
                  the request expects it) before answering
  /drop           reads the request body, then closes without answering
  HEAD /big?n=N   announces N bytes and sends none
  anything else   answers 200 with the JSON description
"""
import hashlib
import json
import os
import select
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

NAME = sys.argv[1] if len(sys.argv) > 1 else "upstream"


def pattern(n):
    block = bytes(range(256)) * 64
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if te.lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline(65537).strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    # trailers
                    while True:
                        t = self.rfile.readline(65537)
                        if t in (b"\r\n", b"\n", b""):
                            break
                    break
                out += self.rfile.read(size)
                self.rfile.readline()
            return bytes(out)
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def describe(self, body):
        u = urlsplit(self.path)
        return {
            "who": NAME,
            "method": self.command,
            "target": self.path,
            "path": u.path,
            "query": u.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "conn": self.client_address[1],
        }

    def send_json(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_upgrade(self):
        proto = self.headers.get("Upgrade", "")
        self.send_response(101)
        self.send_header("Connection", "Upgrade")
        self.send_header("Upgrade", proto)
        self.end_headers()
        self.wfile.flush()
        sock = self.connection
        while True:
            data = sock.recv(65536)
            if not data:
                break
            sock.sendall(data)
        self.close_connection = True

    def handle_expect_100(self):
        # /hints sends its own interim answers first.
        if urlsplit(self.path).path == "/hints":
            return True
        return super().handle_expect_100()

    def send_hints(self, n):
        for _ in range(n):
            self.send_response_only(103)
            self.send_header("Link", "</style.css>; rel=preload")
            self.send_header("X-Content-Type-Options", "hinted")
            self.end_headers()
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        self.wfile.flush()

    def do_any(self):
        if "upgrade" in self.headers.get("Connection", "").lower() and self.headers.get("Upgrade"):
            self.handle_upgrade()
            return
        u = urlsplit(self.path)
        if u.path == "/echo":
            body = self.read_body()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if u.path == "/hints":
            self.send_hints(int(parse_qs(u.query).get("n", ["1"])[0]))
        body = self.read_body()
        if u.path == "/drop":
            self.close_connection = True
            return
        if u.path == "/big":
            n = int(parse_qs(u.query).get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = pattern(min(n, 1 << 20))
            left = n
            while left > 0:
                chunk = data[: min(left, len(data))]
                self.wfile.write(chunk)
                left -= len(chunk)
            return
        if u.path.startswith("/status/"):
            self.send_json(int(u.path.split("/")[2]), self.describe(body))
            return
        if u.path == "/slow":
            time.sleep(1)
        if u.path == "/hang":
            time.sleep(float(parse_qs(u.query).get("s", ["10"])[0]))
        if u.path == "/close":
            self.close_connection = True
        self.send_json(200, self.describe(body))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_any

    def do_HEAD(self):
        u = urlsplit(self.path)
        n = int(parse_qs(u.query).get("n", ["0"])[0]) if u.path == "/big" else 0
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024  # tests open hundreds of connections at once


def exit_with_reader():
    # Whoever started this reads its port from standard output. Once that
    # reader is gone (a test that died without stopping it, at a sanitizer's
    # exit), so is this: it would otherwise hold the test's output open, and
    # the test runner would wait for it until its time limit.
    p = select.poll()
    p.register(sys.stdout.fileno(), 0)  # only errors and hang-ups
    while True:
        for _, ev in p.poll():
            if ev & (select.POLLERR | select.POLLHUP):
                os._exit(0)


def main():
    threading.Thread(target=exit_with_reader, daemon=True).start()
    port = 0
    if "--port" in sys.argv:
        port = int(sys.argv[sys.argv.index("--port") + 1])
    srv = Server(("127.0.0.1", port), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
