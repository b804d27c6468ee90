#!/usr/bin/python3
"""Helpers for bench/run.sh (standard library only).

  lib.py ports N                       N free loopback TCP ports
  lib.py cpu PID                       CPU seconds (user+system) of PID and its descendants
  lib.py pids PID                      PID and its descendants, comma-separated
  lib.py rss PID                       resident KiB of PID and its descendants
  lib.py wrk FILE                      wrk --latency output -> "rps p50_ms p99_ms errors"
  lib.py h2load FILE LOG               h2load output + --log-file -> "rps p50_ms p99_ms errors"
  lib.py hold HOST PORT N SECS READY   open N TLS keep-alive connections (one GET each),
                                       write READY with the count, hold them SECS seconds
  lib.py table RESULTS                 print the comparison table from RESULTS
"""
import asyncio
import collections
import os
import re
import resource
import socket
import ssl
import sys

TICK = os.sysconf("SC_CLK_TCK")


def ports(n):
    socks, out = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        out.append(str(s.getsockname()[1]))
    for s in socks:
        s.close()
    print(" ".join(out))


def tree(pid):
    children = collections.defaultdict(list)
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    st = f.read()
            except OSError:
                continue
            ppid = int(st[st.rindex(")") + 2:].split()[1])
            children[ppid].append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pids(pid):
    print(",".join(str(p) for p in tree(pid)))


def cpu(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rindex(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    print(f"{total / TICK:.3f}")


def rss(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    print(total)


UNIT = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def dur_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNIT[m.group(2)]


def wrk(path):
    text = open(path).read()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p50 = dur_ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
    p99 = dur_ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(x) for x in m.groups())
    print(f"{rps:.1f} {p50:.3f} {p99:.3f} {errors}")


def h2load(path, log):
    text = open(path).read()
    rps = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", text).group(1))
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", text)
    errors = int(m.group(2)) + int(m.group(3))
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    errors += int(m.group(3)) + int(m.group(4))
    lat = []
    with open(log) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) >= 3 and parts[1] != "-1":
                lat.append(int(parts[2]))
    lat.sort()
    if not lat:
        print(f"{rps:.1f} 0 0 {errors}")
        return
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1000.0
    print(f"{rps:.1f} {p(0.50):.3f} {p(0.99):.3f} {errors}")


async def hold_async(host, port, n, secs, ready):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    req = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    sem = asyncio.Semaphore(50)
    conns, failed = [], 0

    async def one():
        nonlocal failed
        async with sem:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname=host)
                w.write(req)
                head = await r.readuntil(b"\r\n\r\n")
                m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                if not head.startswith(b"HTTP/1.1 200") or not m:
                    raise RuntimeError(head[:40])
                await r.readexactly(int(m.group(1)))
                conns.append(w)
            except Exception:
                failed += 1

    await asyncio.gather(*(one() for _ in range(n)))
    with open(ready + ".tmp", "w") as f:
        f.write(f"{len(conns)} {failed}\n")
    os.rename(ready + ".tmp", ready)
    await asyncio.sleep(secs)
    for w in conns:
        w.close()


def hold(host, port, n, secs, ready):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(hold_async(host, int(port), int(n), float(secs), ready))


# Rows of the table: key, label, which way is better ("hi"/"lo"), format.
ROWS = [
    ("h1_rps", "h1 keep-alive req/s (64 conns)", "hi", "{:.0f}"),
    ("h1_p50", "h1 p50 latency ms", "lo", "{:.2f}"),
    ("h1_p99", "h1 p99 latency ms", "lo", "{:.2f}"),
    ("h1_cpu", "h1 proxy CPU use (cores)", "", "{:.2f}"),
    ("h1_eff", "h1 req per proxy CPU-second", "hi", "{:.0f}"),
    ("h2_rps", "h2 req/s (32 conns x 10 streams)", "hi", "{:.0f}"),
    ("h2_p50", "h2 p50 latency ms", "lo", "{:.2f}"),
    ("h2_p99", "h2 p99 latency ms", "lo", "{:.2f}"),
    ("h2_cpu", "h2 proxy CPU use (cores)", "", "{:.2f}"),
    ("h2_eff", "h2 req per proxy CPU-second", "hi", "{:.0f}"),
    ("hs_rps", "full TLS handshakes/s (+1 GET each)", "hi", "{:.0f}"),
    ("hs_cpu", "handshake proxy CPU use (cores)", "", "{:.2f}"),
    ("hs_eff", "handshakes per proxy CPU-second", "hi", "{:.0f}"),
    ("bulk_mbs", "bulk 1 MiB answers MB/s (8 conns)", "hi", "{:.0f}"),
    ("bulk_cpu", "bulk proxy CPU use (cores)", "", "{:.2f}"),
    ("bulk_eff", "bulk MB per proxy CPU-second", "hi", "{:.0f}"),
    ("rss_idle", "RSS idle (MiB)", "lo", "{:.1f}"),
    ("rss_held", "RSS holding 2000 TLS conns (MiB)", "lo", "{:.1f}"),
    ("rss_conn", "RSS per idle TLS conn (KiB)", "lo", "{:.1f}"),
    ("rss_fresh_held", "fresh: RSS holding 2000 conns (MiB)", "lo", "{:.1f}"),
    ("rss_fresh_conn", "fresh: RSS per idle TLS conn (KiB)", "lo", "{:.1f}"),
]
PROXIES = ["nginx", "haproxy", "kestro"]


def table(path):
    data = collections.defaultdict(dict)  # (proxy, key) -> {round: value}
    rounds = set()
    for line in open(path):
        parts = line.split()
        if len(parts) != 4:
            continue
        rnd, proxy, key, val = parts
        data[(proxy, key)][rnd] = float(val)
        rounds.add(rnd)

    def mean(xs):
        return sum(xs) / len(xs) if xs else float("nan")

    def geo(xs):
        import math
        xs = [x for x in xs if x > 0]
        return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")

    print(f"Rounds: {len(rounds)}. Absolute figures are means over rounds; x = geometric mean over rounds")
    print("of (figure / nginx's figure in the same round). For req/s, MB/s and per-CPU-second rows,")
    print("higher is better; for latency and memory rows, lower is better.")
    print()
    head = f"| {'metric':<38} | {'nginx':>9} | {'haproxy':>9} | {'x':>5} | {'kestro':>9} | {'x':>5} |"
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for key, label, _, fmt in ROWS:
        base = data.get(("nginx", key), {})
        cells = [fmt.format(mean(list(base.values()))) if base else "-"]
        for proxy in PROXIES[1:]:
            vals = data.get((proxy, key), {})
            cells.append(fmt.format(mean(list(vals.values()))) if vals else "-")
            ratios = [vals[r] / base[r] for r in vals if r in base and base[r] > 0]
            cells.append(f"{geo(ratios):.2f}" if ratios else "-")
        print(f"| {label:<38} | {cells[0]:>9} | {cells[1]:>9} | {cells[2]:>5} | {cells[3]:>9} | {cells[4]:>5} |")
    direct = [("direct_rps", "upstream direct, plain h1 req/s (64 conns)", "{:.0f}"),
              ("direct_mbs", "upstream direct, 1 MiB answers MB/s", "{:.0f}")]
    print()
    for key, label, fmt in direct:
        vals = data.get(("direct", key), {})
        if vals:
            print(f"Ceiling, {label}: {fmt.format(mean(list(vals.values())))}")
    errs = {k: v for k, v in data.items() if k[1].endswith("_err") and any(x > 0 for x in v.values())}
    for (proxy, key), vals in sorted(errs.items()):
        print(f"WARNING: {proxy} {key[:-4]}: {int(sum(vals.values()))} failed requests")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"ports": lambda: ports(int(args[0])),
     "cpu": lambda: cpu(int(args[0])),
     "pids": lambda: pids(int(args[0])),
     "rss": lambda: rss(int(args[0])),
     "wrk": lambda: wrk(args[0]),
     "h2load": lambda: h2load(args[0], args[1]),
     "hold": lambda: hold(*args),
     "table": lambda: table(args[0])}[cmd]()


if __name__ == "__main__":
    main()
