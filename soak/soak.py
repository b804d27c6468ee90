#!/usr/bin/env python3
"""A bounded fault soak for the built daemon (loopback only, a few minutes).

Steady HTTPS load (HTTP/1.1 and HTTP/2 through curl) runs while:
  - control (the Go control peer, over a Unix socket) is restarted every few
    seconds and pushes a new routing table every second while it is up;
  - the upstream app is killed and restarted;
  - the data directory's file system (a small tmpfs) is filled so that cache
    writes fail, then emptied again;
  - finally SIGTERM arrives during uploads.
It checks: no crash, every request answered (by the app, by control or with
502), resident memory flat after warm-up, open descriptors back to their base
line, "routes.json" and every certificate file always complete and
parseable, exit status 0.

Usage (as root): soak/soak.py BUILD_DIR [SECONDS]
"""
import json, os, random, signal, socket, subprocess, sys, tempfile, threading, time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
duration = int(sys.argv[2]) if len(sys.argv) > 2 else 120
binary = f"{build}/src/cmd/proxy/kestro-proxy"
peer_bin = f"{build}/tests/peers/controlpeer/bin/controlpeer"
here = os.path.dirname(os.path.abspath(__file__))
upstream_py = os.path.join(here, "..", "tests", "peers", "upstream.py")

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

work = tempfile.mkdtemp(prefix="kestro-soak-")
data = f"{work}/data"
os.makedirs(data)
# A small file system for the data directory, so that it can be filled.
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", data], check=True)
os.chmod(data, 0o700)
https_port, http_port = free_port(), free_port()
sock = f"{work}/cluster.sock"

def start_upstream(name):
    p = subprocess.Popen([sys.executable, upstream_py, name], stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    return p, port

app, app_port = start_upstream("app")
control_http, control_port = start_upstream("control")
with open(f"{work}/proxy.yml", "w") as f:
    f.write(f"control-url: http://127.0.0.1:{control_port}\ncluster-url: unix:{sock}\n"
            f"listen-https: 127.0.0.1:{https_port}\nlisten-http: 127.0.0.1:{http_port}\ndata-dir: {data}\n")
table = {"seq": 1, "routes": [{"host": "app.test", "target": f"127.0.0.1:{app_port}"}]}
with open(f"{data}/routes.json", "w") as f:
    json.dump(table, f)

log = open(f"{work}/daemon.log", "w")
daemon = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           'mount -t tmpfs tmpfs /run && exec "$0" serve -c "$1"', binary, f"{work}/proxy.yml"],
                          stderr=log)
def rss():
    with open(f"/proc/{daemon.pid}/status") as f:
        for l in f:
            if l.startswith("VmRSS"): return int(l.split()[1])
def fds():
    return len(os.listdir(f"/proc/{daemon.pid}/fd"))

for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", https_port), timeout=0.2).close(); break
    except OSError: time.sleep(0.1)
base_fds = fds()
stop = threading.Event()
failures, answered = [], {"app": 0, "control": 0, "502": 0, "other": 0}
lock = threading.Lock()

def load(proto):
    while not stop.is_set():
        host = random.choice(["app.test", "app.test", "other.test"])
        r = subprocess.run(["curl", "-sk", proto, "--max-time", "15", "-o", "-", "-w", "\n%{http_code}",
                            "--resolve", f"{host}:{https_port}:127.0.0.1", f"https://{host}:{https_port}/x"],
                           capture_output=True, text=True)
        body, _, code = r.stdout.rpartition("\n")
        with lock:
            if code == "502": answered["502"] += 1
            elif code == "200" and '"who": "app"' in body.replace('":"', '": "'): answered["app"] += 1
            elif code == "200" and "control" in body: answered["control"] += 1
            else:
                answered["other"] += 1
                failures.append(f"{proto} {host}: code={code!r} curl={r.returncode} {r.stderr.strip()}")

def check_files():
    # Whatever the faults, the cache files are whole.
    try:
        with open(f"{data}/routes.json") as f: json.load(f)
    except FileNotFoundError: pass
    except Exception as e: failures.append(f"routes.json unreadable: {e}")
    cdir = f"{data}/certs"
    if os.path.isdir(cdir):
        for n in os.listdir(cdir):
            if not n.endswith(".pem"): continue
            t = open(f"{cdir}/{n}").read()
            if t.count("-----BEGIN") < 2 or not t.rstrip().endswith("-----"):
                failures.append(f"certificate file {n} incomplete")

def control_loop():
    seq = 10
    while not stop.is_set():
        if os.path.exists(sock): os.unlink(sock)
        peer = subprocess.Popen([peer_bin, "-listen", f"unix:{sock}"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        peer.stdout.readline()
        def do(cmd):
            peer.stdin.write(cmd + "\n"); peer.stdin.flush(); return peer.stdout.readline()
        do("accept"); do("upgrade")
        for _ in range(random.randint(2, 5)):
            if stop.is_set(): break
            seq += 1
            t = {"seq": seq, "routes": [{"host": "app.test", "target": f"127.0.0.1:{app_port}"}]}
            do("call POST /v1/apply_routes " + json.dumps(t, separators=(",", ":")))
            do("call POST /v1/heartbeat")
            check_files()
            time.sleep(1)
        peer.kill(); peer.wait()
        time.sleep(0.5)

def upstream_loop():
    global app
    while not stop.is_set():
        time.sleep(7)
        app.kill(); app.wait()
        time.sleep(1)
        # Restart on the same port.
        app = subprocess.Popen([sys.executable, upstream_py, "app", "--port", str(app_port)], stdout=subprocess.PIPE, text=True)
        app.stdout.readline()

def disk_loop():
    while not stop.is_set():
        time.sleep(11)
        subprocess.run(["dd", "if=/dev/zero", f"of={data}/filler", "bs=64k"], capture_output=True)
        time.sleep(4)
        os.unlink(f"{data}/filler")

threads = [threading.Thread(target=load, args=(p,), daemon=True) for p in ["--http1.1", "--http2"] * 3]
threads += [threading.Thread(target=f, daemon=True) for f in (control_loop, upstream_loop, disk_loop)]
for t in threads: t.start()
samples = []
t0 = time.time()
while time.time() - t0 < duration:
    time.sleep(5)
    if daemon.poll() is not None:
        failures.append(f"daemon exited with {daemon.returncode}"); break
    samples.append(rss())
stop.set()
time.sleep(2)
check_files()

# SIGTERM during uploads.
uploads = [subprocess.Popen(f"head -c 5000000 /dev/zero | curl -sk --limit-rate 200k -T - --resolve "
                            f"app.test:{https_port}:127.0.0.1 https://app.test:{https_port}/echo -o /dev/null",
                            shell=True) for _ in range(4)]
time.sleep(1.5)
end_fds = fds()
daemon.send_signal(signal.SIGTERM)
status = daemon.wait(timeout=20)
for u in uploads: u.kill()
app.kill(); control_http.kill()
subprocess.run(["umount", data])

warm = samples[len(samples) // 3:] or samples
growth = (max(warm) - min(warm)) if warm else 0
print(f"answered: {answered}")
print(f"rss KiB samples: {samples}")
print(f"rss growth after warm-up: {growth} KiB; fds base {base_fds}, before stop {end_fds}")
print(f"exit status: {status}; log: {work}/daemon.log")
ok = True
if status != 0: failures.append(f"exit status {status}")
# Each I/O thread (one per CPU that the daemon, like this script, may use)
# may keep up to 4 MiB of freed blocks in operator new's cache, filled as
# the load reaches every thread: on a machine of many CPUs that is growth.
allowed = 20 * 1024 + 4 * 1024 * len(os.sched_getaffinity(0))
if growth > allowed: failures.append(f"resident memory grew by {growth} KiB after warm-up (allowed {allowed})")
if end_fds > base_fds + 64: failures.append(f"descriptors {end_fds} vs base {base_fds}")
for f in failures[:20]: print("FAIL:", f)
sys.exit(1 if failures else 0)
