#!/usr/bin/env bash
# kestro-proxy benchmark against nginx and HAProxy (a benchmark, not a test;
# CI does not run it).
#
# Usage (as root, on a machine with at least 2 CPUs):
#   bench/run.sh [PATH-TO-kestro-proxy]
# or KESTRO_BIN=/path/to/kestro-proxy bench/run.sh. Without a binary, the
# script builds the kestro-proxy target into build-bench/ of this
# repository as it is released: with profile-guided optimisation
# (scripts/build-pgo.sh, which trains it with a short run of this script);
# BENCH_PGO=0 builds a plain Release build instead.
#
# Knobs (environment): BENCH_SECONDS (per scenario, default 6), BENCH_ROUNDS
# (default 2), BENCH_CONNS_HELD (idle connections for the memory figure,
# default 2000), BENCH_NICE (priority of everything started, default -15,
# against other work on a shared machine), BENCH_PROXIES (default
# "nginx haproxy kestro"; nginx must stay in for the ratios), BENCH_PERF=1
# (perf profile and system-call counts of each proxy per scenario into
# /tmp/kestro-bench-perf/; disturbs the figures), BENCH_CALLGRIND=1 (instead
# of the scenarios: kestro-proxy's instructions per request under callgrind,
# h1, h2, full handshakes and per MiB of bulk answers; repeatable on a busy machine;
# BENCH_CALLGRIND_REQUESTS sets the requests per phase; BENCH_CALLGRIND_CACHE=1
# adds a simulated cache, 1 MiB last level, and gives last-level data misses
# per request beside the instructions, h1 with the scenario's 64 connections
# and h2 with its 32 x 10 streams: the memory a request in flight touches, in
# a proxy that runs far slower than its peers and so never waits for an
# answer; a guide, not the clock's figure; BENCH_CALLGRIND_HAPROXY=1 adds
# HAProxy's h1 and h2 figures under the same options),
# BENCH_KEEP=1 (keep the work
# directory /tmp/kestro-bench.*), BENCH_H2_CONNS and BENCH_H2_STREAMS (the
# h2 scenario's connections and streams on each, default 32 and 10),
# BENCH_AB=PATH (instead of the table: alternated pairs of runs of one
# scenario, kestro-proxy against the build at PATH, each pair in turned
# order, with the ratio of their requests per proxy CPU-second; the way to
# judge a change on the clock; BENCH_AB_SCENARIO h1, h2, hs or bulk,
# default h2; BENCH_AB_PAIRS, default 6; BENCH_AB_FRESH=1 starts both
# builds afresh for every pair). Raw figures go to
# /tmp/kestro-bench-results.txt ("round proxy metric value" lines).
# A full run with the defaults takes about 4 to 5 minutes.
#
# Setup: installs nginx, haproxy, wrk, nghttp2-client (h2load), python3,
# openssl and the C toolchain bits it needs from Debian; makes an ECDSA P-256
# certificate for "bench.test"; runs the whole benchmark in a private mount
# namespace, where /etc/hosts maps bench.test to 127.0.0.1 and /run is a
# private tmpfs (kestro-proxy's status socket path is fixed). The upstream
# app is a separate nginx instance on loopback answering `return 200 "ok"`
# on / and a static 1 MiB file on /bulk.
#
# CPU placement: each proxy runs one worker pinned to CPU 0 (nginx
# worker_processes 1, HAProxy nbthread 1, kestro-proxy one I/O thread because
# it sees one usable CPU); the load generators and the upstream share CPU 1.
#
# Peers are configured as they are run in production: nginx with an upstream
# block (keepalive 64), proxy_http_version 1.1, an empty Connection header,
# http2 on the TLS listener, a shared TLS session cache, access log off;
# HAProxy with nbthread 1, default server connection reuse, option
# http-keep-alive, alpn h2,http/1.1, no logs. Both are allowed many requests
# per client connection (nginx keepalive_requests raised from its default of
# 1000, which would otherwise close every benchmark connection after 1000
# requests; h2load does not reconnect). kestro-proxy runs from a data
# directory seeded with routes.json and the certificate in its certificate
# cache (certs/bench.test.pem); its control-url points at a dead local port
# and its cluster-url at a missing unix socket.
#
# Scenarios, per proxy, per round. The three proxies run side by side, each
# scenario is run on nginx, HAProxy and kestro-proxy back to back (the order
# turning by one each round), so that drift of a shared machine cancels in
# the ratios:
#   h1    wrk, HTTP/1.1 over TLS, keep-alive, 64 connections, "ok" answers:
#         requests/s, p50 and p99 latency
#   h2    h2load, HTTP/2 over TLS, 32 connections x 10 streams: requests/s,
#         p50 and p99 latency (from h2load's per-request log)
#   hs    bench/hsclient.c: a new TCP connection, a full TLS handshake
#         (session cache off; resumed handshakes are counted and must be 0)
#         and one GET per connection: handshakes/s
#   bulk  wrk, 8 connections fetching a 1 MiB answer: MB/s (10^6 bytes)
#   mem   resident memory (VmRSS of the proxy's processes) right after start,
#         and while holding BENCH_CONNS_HELD idle keep-alive TLS connections
#         (each made one request): per-connection KiB, twice: after the
#         load scenarios (against the RSS just before the connections) and
#         in a freshly started process (against its RSS at start)
# For each load scenario, the proxy's CPU time (utime+stime of its processes
# from /proc) before and after gives its CPU use and the rate per
# CPU-second. A CPU use near 1.00 means the proxy was the bottleneck; well
# below 1.00 means the client side (CPU 1) limited the run, and then the
# per-CPU-second figure is the one to compare.
# Once per round the upstream is also measured directly (plain HTTP/1.1,
# no proxy) as the ceiling of the CPU-1 side.
#
# Output: one table, every figure as the mean over rounds with its ratio to
# nginx's figure of the same round (geometric mean of the per-round ratios).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
PY=/usr/bin/python3
DUR=${BENCH_SECONDS:-6}
ROUNDS=${BENCH_ROUNDS:-2}
HELD=${BENCH_CONNS_HELD:-2000}
HOST=bench.test
PROXIES=${BENCH_PROXIES:-nginx haproxy kestro}

log() { echo "[bench $(date +%H:%M:%S)] $*" >&2; }

if [ -z "${KESTRO_BENCH_INNER:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh needs root (package installs, mount namespace)" >&2
    exit 1
  fi
  if [ "$(nproc)" -lt 2 ]; then
    echo "bench/run.sh needs at least 2 CPUs" >&2
    exit 1
  fi
  pkgs=(nginx haproxy wrk nghttp2-client python3 openssl gcc libc6-dev libssl-dev curl util-linux)
  if [ "${BENCH_CALLGRIND:-0}" = 1 ]; then pkgs+=(valgrind); fi
  missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  BIN=${1:-${KESTRO_BIN:-}}
  if [ -z "$BIN" ]; then
    if [ "${BENCH_PGO:-1}" = 1 ]; then
      log "building kestro-proxy (Release, profile-guided) in $REPO/build-bench"
      BIN=$(bash "$REPO/scripts/build-pgo.sh" "$REPO/build-bench" 2>/dev/null) ||
        { echo "the profile-guided build failed: run scripts/build-pgo.sh build-bench to see why" >&2; exit 1; }
    else
      log "building kestro-proxy (Release) in $REPO/build-bench"
      cmake -S "$REPO" -B "$REPO/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKESTRO_BUILD_TESTS=OFF -DKESTRO_PGO= -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF >/dev/null
      ninja -C "$REPO/build-bench" kestro-proxy >/dev/null
      BIN="$REPO/build-bench/src/cmd/proxy/kestro-proxy"
    fi
  fi
  BIN=$(readlink -f "$BIN")
  [ -x "$BIN" ] || { echo "no executable at $BIN" >&2; exit 1; }
  if [ -n "${BENCH_AB:-}" ]; then
    BENCH_AB=$(readlink -f "$BENCH_AB")
    [ -x "$BENCH_AB" ] || { echo "no executable at $BENCH_AB" >&2; exit 1; }
  fi
  exec setsid -w unshare --mount --propagation private env KESTRO_BENCH_INNER=1 KESTRO_BIN="$BIN" \
    BENCH_AB="${BENCH_AB:-}" "$0"
fi

# ---- inside the private mount namespace ----
BIN=$KESTRO_BIN
W=$(mktemp -d /tmp/kestro-bench.XXXXXX)
RES=$W/results
: >"$RES"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" != 1 ]; then rm -rf "$W"; else log "work directory kept: $W"; fi
}
trap cleanup EXIT

mount -t tmpfs tmpfs /run
{ grep -v "[[:space:]]$HOST\$" /etc/hosts || true; echo "127.0.0.1 $HOST"; } >"$W/hosts"
mount --bind "$W/hosts" /etc/hosts
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
# The machine may be shared with builds; a raised priority for everything the
# benchmark starts keeps its figures closer to what the programs can do.
# The scheduler shares CPU time between sessions (autogroups) first, so the
# benchmark runs in a session of its own (setsid above) with that priority.
NICE=${BENCH_NICE:--15}
echo "$NICE" >/proc/self/autogroup 2>/dev/null || true
renice -n "$NICE" -p $$ >/dev/null

read -r UP NGX HAP KS KH DEAD KSB KHB < <($PY "$HERE/lib.py" ports 8)

# Certificate: ECDSA P-256 for bench.test.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=$HOST" -addext "subjectAltName=DNS:$HOST" \
  -keyout "$W/key.pem" -out "$W/cert.pem" 2>/dev/null
cat "$W/cert.pem" "$W/key.pem" >"$W/combined.pem"
gcc -O2 -o "$W/hsclient" "$HERE/hsclient.c" -lssl -lcrypto
# The clients (wrk, h2load, the idle-connection holder) run with OpenSSL's
# built-in defaults instead of the machine's configuration, as hsclient
# names its groups itself: a system default that puts P-384 first makes
# each client connection a P-384 key exchange (about ten times the CPU of
# a whole X25519 handshake, inside the scenario's figures) and leaves every
# proxy's idle connections a few KiB larger. Browsers and curl lead with
# X25519. The proxies keep the machine's configuration.
CLIENT_CNF=$W/client-openssl.cnf
: >"$CLIENT_CNF"

# Upstream app: its own nginx on CPU 1.
mkdir -p "$W/www" "$W/up" "$W/ngx"
head -c 1048576 /dev/zero | tr '\0' 'x' >"$W/www/bulk"
ngx_head() { # what both nginx configurations share: state under $1, $2 connections
  printf '%s\n' "worker_processes 1;" "user root;" "daemon off;" "pid $1/nginx.pid;" \
    "error_log $1/error.log warn;" "events { worker_connections $2; }" "http {" "  access_log off;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $1/$t;"; done
}
cat >"$W/up.conf" <<EOF
$(ngx_head "$W/up" 8192)
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$UP backlog=4096;
    root $W/www;
    location = / { default_type text/plain; return 200 "ok"; }
    location = /bulk { default_type application/octet-stream; }
  }
}
EOF

cat >"$W/nginx.conf" <<EOF
$(ngx_head "$W/ngx" 16384)
  keepalive_requests 10000000;
  ssl_session_cache shared:SSL:10m;
  upstream app {
    server 127.0.0.1:$UP;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$NGX ssl http2 backlog=4096;
    server_name $HOST;
    ssl_certificate $W/cert.pem;
    ssl_certificate_key $W/key.pem;
    # nginx 1.22's built-in default stops at TLS 1.2; Debian's shipped
    # nginx.conf (and every current guide) enables TLS 1.3, which the other
    # two speak here: without this line nginx alone would be measured on
    # TLS 1.2 handshakes and records.
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
    }
  }
}
EOF

cat >"$W/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn 8000
defaults
  mode http
  timeout connect 5s
  timeout client 300s
  timeout server 300s
  option http-keep-alive
frontend fe
  bind 127.0.0.1:$HAP ssl crt $W/combined.pem alpn h2,http/1.1
  default_backend app
backend app
  server app1 127.0.0.1:$UP
EOF

mkdir -p "$W/kdata/certs"
chmod 700 "$W/kdata" "$W/kdata/certs"
printf '{"seq":1,"routes":[{"host":"%s","target":"127.0.0.1:%s"}]}' "$HOST" "$UP" >"$W/kdata/routes.json"
cat "$W/cert.pem" "$W/key.pem" >"$W/kdata/certs/$HOST.pem"
chmod 600 "$W/kdata/routes.json" "$W/kdata/certs/$HOST.pem"
cat >"$W/kestro.yml" <<EOF
proxy-id: bench
control-url: http://127.0.0.1:$DEAD
cluster-url: unix:$W/no-such-cluster.sock
listen-https: 127.0.0.1:$KS
listen-http: 127.0.0.1:$KH
data-dir: $W/kdata
EOF
if [ -n "${BENCH_AB:-}" ]; then
  # The other build of the pairs: a data directory and ports of its own.
  cp -a "$W/kdata" "$W/kdata-b"
  sed -e "s|:$KS\$|:$KSB|; s|:$KH\$|:$KHB|; s|$W/kdata\$|$W/kdata-b|" "$W/kestro.yml" >"$W/kestro-b.yml"
fi

taskset -c 1 nginx -c "$W/up.conf" 2>>"$W/up/stderr" &
UPPID=$!
PIDS+=("$UPPID")

wait_ok() { # url [curl args...]: wait up to 15 s for the answer "ok"
  local url=$1; shift
  for _ in $(seq 150); do
    if [ "$(curl -sk --max-time 1 "$@" "$url" 2>/dev/null)" = ok ]; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}
wait_ok "http://127.0.0.1:$UP/"

if [ "${BENCH_CALLGRIND:-0}" = 1 ]; then
  # Instructions per request instead of rates: kestro-proxy alone under
  # callgrind, the counters zeroed after a warm-up and dumped after each
  # phase. Counts barely move with the load on the machine, so they compare
  # builds where wall-clock rates cannot. BENCH_CALLGRIND_HAPROXY=1 puts
  # HAProxy (its configuration above, one thread) through the same h1 and
  # h2 phases afterwards, for the same figures of a peer.
  N=${BENCH_CALLGRIND_REQUESTS:-4000}
  CG=$W/callgrind
  mkdir -p "$CG" "$CG/haproxy"
  CACHE=${BENCH_CALLGRIND_CACHE:-0}
  VGOPTS="-q --tool=callgrind"
  H1LOAD="-c 16"
  H2LOAD="-c 8 -m 10"
  if [ "$CACHE" = 1 ]; then
    # The scenarios' own concurrency: what each request in flight touches
    # is what decides the misses.
    VGOPTS="$VGOPTS --cache-sim=yes --LL=1048576,16,64"
    H1LOAD="-c 64"
    H2LOAD="-c 32 -m 10"
    N=${BENCH_CALLGRIND_REQUESTS:-12000}  # the handshakes of 64 connections weigh less
  fi
  # cg_wait PORT: until the proxy under callgrind answers.
  cg_wait() {
    for _ in $(seq 600); do
      [ "$(curl -sk --max-time 2 "https://$HOST:$1/" 2>/dev/null)" = ok ] && break
      sleep 0.2
    done
  }
  # cg_phases PID PORT DIR: the h1 and h2 phases, each dumped on its own.
  cg_phases() {
    # shellcheck disable=SC2086 # the load options are words
    taskset -c 1 h2load --h1 -n 500 $H1LOAD "https://$HOST:$2/" >/dev/null
    callgrind_control --zero "$1" >/dev/null
    # shellcheck disable=SC2086
    taskset -c 1 h2load --h1 -n "$N" $H1LOAD "https://$HOST:$2/" >"$3/cg-h1.out"
    callgrind_control --dump=h1 "$1" >/dev/null
    # shellcheck disable=SC2086
    taskset -c 1 h2load -n "$N" $H2LOAD "https://$HOST:$2/" >"$3/cg-h2.out"
    callgrind_control --dump=h2 "$1" >/dev/null
  }
  unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && exec taskset -c 0 valgrind $3 --callgrind-out-file="$2/out.%p" "$0" serve -c "$1"' \
    "$BIN" "$W/kestro.yml" "$CG" "$VGOPTS" 2>>"$W/kestro.stderr" &
  VPID=$!
  PIDS+=("$VPID")
  cg_wait "$KS"
  vg=$(pgrep -f "callgrind-out-file=$CG/out" | head -1)
  cg_phases "$vg" "$KS" "$W"
  if [ "$CACHE" != 1 ]; then
    for _ in 1 2 3 4; do taskset -c 1 h2load --h1 -n 50 -c 50 "https://$HOST:$KS/" >>"$W/cg-hs.out"; done
    callgrind_control --dump=hs "$vg" >/dev/null
    taskset -c 1 h2load --h1 -n 64 -c 4 "https://$HOST:$KS/bulk" >"$W/cg-bulk.out"
    callgrind_control --dump=bulk "$vg" >/dev/null
  fi
  kill -TERM "$VPID" 2>/dev/null || true
  wait "$VPID" 2>/dev/null || true
  if [ "${BENCH_CALLGRIND_HAPROXY:-0}" = 1 ]; then
    # shellcheck disable=SC2086 # the valgrind options are words
    taskset -c 0 valgrind $VGOPTS --callgrind-out-file="$CG/haproxy/out.%p" \
      haproxy -f "$W/haproxy.cfg" -db 2>>"$W/haproxy.stderr" &
    HPID=$!
    PIDS+=("$HPID")
    cg_wait "$HAP"
    mkdir -p "$W/haproxy-cg"
    cg_phases "$HPID" "$HAP" "$W/haproxy-cg"
    kill -TERM "$HPID" 2>/dev/null || true
    wait "$HPID" 2>/dev/null || true
  fi
  per() { # dump number, requests[, dir] -> instructions per request
    $PY -c "print(round($(grep -h '^summary:' "${3:-$CG}"/out.*."$1" | awk '{print $2}') / $2))"
  }
  misses() { # dump number, requests[, dir] -> last-level data misses (read + write) per request
    grep -h '^summary:' "${3:-$CG}"/out.*."$1" | awk -v n="$2" '{printf "%.0f + %.0f", $9 / n, $10 / n}'
  }
  REV=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')
  echo
  if [ "$CACHE" = 1 ]; then
    echo "kestro-proxy $REV: per request under callgrind with a simulated cache (1 MiB last level)"
    echo "  h1 (64 keep-alive TLS connections, $N requests, 64 handshakes included): $(per 1 "$N") instructions, $(misses 1 "$N") last-level data misses"
    echo "  h2 (32 connections x 10 streams, $N requests, 32 handshakes included):  $(per 2 "$N") instructions, $(misses 2 "$N") last-level data misses"
    if [ "${BENCH_CALLGRIND_HAPROXY:-0}" = 1 ]; then
      echo "HAProxy, the same:"
      echo "  h1: $(per 1 "$N" "$CG/haproxy") instructions, $(misses 1 "$N" "$CG/haproxy") last-level data misses"
      echo "  h2: $(per 2 "$N" "$CG/haproxy") instructions, $(misses 2 "$N" "$CG/haproxy") last-level data misses"
    fi
  else
    echo "kestro-proxy $REV: instructions per request under callgrind"
    echo "  h1 (16 keep-alive TLS connections, $N requests, 16 handshakes included): $(per 1 "$N")"
    echo "  h2 (8 connections x 10 streams, $N requests, 8 handshakes included):     $(per 2 "$N")"
    echo "  full TLS handshake + one request (200 connections):                    $(per 3 200)"
    echo "  bulk, per MiB of 1 MiB answers (4 keep-alive connections, 64 answers):  $(per 4 64)"
    if [ "${BENCH_CALLGRIND_HAPROXY:-0}" = 1 ]; then
      echo "HAProxy, the same: h1 $(per 1 "$N" "$CG/haproxy"), h2 $(per 2 "$N" "$CG/haproxy")"
    fi
  fi
  grep -h "^requests:" "$W"/cg-*.out "$W"/haproxy-cg/cg-*.out 2>/dev/null | grep -v " 0 failed" >&2 || true
  exit 0
fi

rec() { echo "$ROUND $1 $2 $3" >>"$RES"; }
calc() { $PY -c "print(f'{$1:.4f}')"; }
cpu() { $PY "$HERE/lib.py" cpu "$1"; }
now() { date +%s.%N; }

declare -A PPID_OF PORT_OF
start_proxy() { # name -> sets PPID_, PORT (and remembers them for use_proxy)
  case $1 in
    nginx)
      taskset -c 0 nginx -c "$W/nginx.conf" 2>>"$W/ngx/stderr" &
      PPID_=$!; PORT=$NGX ;;
    haproxy)
      taskset -c 0 haproxy -f "$W/haproxy.cfg" -db 2>>"$W/haproxy.stderr" &
      PPID_=$!; PORT=$HAP ;;
    kestro)
      unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /run && exec taskset -c 0 "$0" serve -c "$1"' \
        "$BIN" "$W/kestro.yml" 2>>"$W/kestro.stderr" &
      PPID_=$!; PORT=$KS ;;
    kestro-b)
      unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /run && exec taskset -c 0 "$0" serve -c "$1"' \
        "$BENCH_AB" "$W/kestro-b.yml" 2>>"$W/kestro-b.stderr" &
      PPID_=$!; PORT=$KSB ;;
  esac
  PIDS+=("$PPID_")
  wait_ok "https://$HOST:$PORT/"
  # The comparison holds only if every peer speaks the same protocol.
  local proto
  proto=$(openssl s_client -connect "127.0.0.1:$PORT" -servername "$HOST" </dev/null 2>/dev/null |
    sed -n 's/^New, \(TLSv[0-9.]*\),.*/\1/p' | head -1)
  if [ "$proto" != TLSv1.3 ]; then
    echo "$1 negotiated ${proto:-nothing} instead of TLSv1.3" >&2
    exit 1
  fi
  PPID_OF[$1]=$PPID_
  PORT_OF[$1]=$PORT
}

use_proxy() { # name: the running proxy that the next measurement is of
  CUR=$1
  PPID_=${PPID_OF[$1]}
  PORT=${PORT_OF[$1]}
}

stop_proxy() {
  kill -TERM "$PPID_" 2>/dev/null || true
  wait "$PPID_" 2>/dev/null || true
}

# load NAME PROXY CMD...: runs CMD on CPU 1 and records the proxy's CPU use.
# Sets LOAD_CPU (CPU-seconds) and LOAD_WALL (seconds).
load() {
  local c0 c1 t0 t1 scen=$1 perfpid="" statpid=""
  shift
  if [ "${BENCH_PERF:-0}" = 1 ]; then
    local tree
    tree=$($PY "$HERE/lib.py" pids "$PPID_")
    taskset -c 1 perf record -q -F 999 -p "$tree" -o "$W/perf-$CUR-$scen.data" 2>/dev/null &
    perfpid=$!
    taskset -c 1 perf stat -x, -e 'syscalls:sys_enter_*' -p "$tree" -o "$W/sys-$CUR-$scen.txt" 2>/dev/null &
    statpid=$!
    sleep 0.5
  fi
  c0=$(cpu "$PPID_"); t0=$(now)
  OPENSSL_CONF=$CLIENT_CNF taskset -c 1 "$@"
  t1=$(now); c1=$(cpu "$PPID_")
  if [ -n "$perfpid" ]; then
    kill -INT "$perfpid" "$statpid"; wait "$perfpid" "$statpid" || true
    mkdir -p /tmp/kestro-bench-perf
    # System calls of the proxy during the scenario, most frequent first.
    awk -F, '$1 ~ /^[0-9]+$/ && $1 > 0 {sub("syscalls:sys_enter_", "", $3); print $1, $3}' \
      "$W/sys-$CUR-$scen.txt" | sort -rn >"/tmp/kestro-bench-perf/$CUR-$scen-round$ROUND.syscalls" || true
    { perf report -q -i "$W/perf-$CUR-$scen.data" --stdio --sort dso 2>/dev/null | head -8; echo
      perf report -q -i "$W/perf-$CUR-$scen.data" --stdio --sort dso,symbol 2>/dev/null; } \
      | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' \
      | head -60 >"/tmp/kestro-bench-perf/$CUR-$scen-round$ROUND.txt" || true
  fi
  LOAD_CPU=$(calc "$c1 - $c0"); LOAD_WALL=$(calc "$t1 - $t0")
}

per_cpu() { # proxy scenario rate
  local cores
  cores=$(calc "$LOAD_CPU / $LOAD_WALL")
  rec "$1" "${2}_cpu" "$cores"
  rec "$1" "${2}_eff" "$(calc "$3 / max($cores, 1e-9)")"
}

scen_h1() {
  local p=$1 rps p50 p99 err
  load h1 wrk -t1 -c64 -d"${DUR}s" --latency "https://$HOST:$PORT/" >"$W/h1.out"
  read -r rps p50 p99 err < <($PY "$HERE/lib.py" wrk "$W/h1.out")
  rec "$p" h1_rps "$rps"; rec "$p" h1_p50 "$p50"; rec "$p" h1_p99 "$p99"; rec "$p" h1_err "$err"
  per_cpu "$p" h1 "$rps"
}

scen_h2() {
  local p=$1 rps p50 p99 err
  rm -f "$W/h2.log"
  load h2 h2load -t1 -c"${BENCH_H2_CONNS:-32}" -m"${BENCH_H2_STREAMS:-10}" -D "$DUR" --log-file="$W/h2.log" "https://$HOST:$PORT/" >"$W/h2.out"
  read -r rps p50 p99 err < <($PY "$HERE/lib.py" h2load "$W/h2.out" "$W/h2.log")
  rec "$p" h2_rps "$rps"; rec "$p" h2_p50 "$p50"; rec "$p" h2_p99 "$p99"; rec "$p" h2_err "$err"
  per_cpu "$p" h2 "$rps"
}

scen_hs() {
  local p=$1 r hs resumed failed secs rps
  load hs "$W/hsclient" "$HOST" "$PORT" "$DUR" 4 >"$W/hs.out"
  r=$(cat "$W/hs.out")
  hs=$(sed -E 's/.*handshakes=([0-9]+).*/\1/' <<<"$r")
  resumed=$(sed -E 's/.*resumed=([0-9]+).*/\1/' <<<"$r")
  failed=$(sed -E 's/.*failed=([0-9]+).*/\1/' <<<"$r")
  secs=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$r")
  rps=$(calc "$hs / $secs")
  rec "$p" hs_rps "$rps"; rec "$p" hs_err "$failed"; rec "$p" hs_resumed_err "$resumed"
  per_cpu "$p" hs "$rps"
}

scen_bulk() {
  local p=$1 rps p50 p99 err mbs
  load bulk wrk -t1 -c8 -d"${DUR}s" --latency "https://$HOST:$PORT/bulk" >"$W/bulk.out"
  read -r rps p50 p99 err < <($PY "$HERE/lib.py" wrk "$W/bulk.out")
  mbs=$(calc "$rps * 1.048576")
  rec "$p" bulk_mbs "$mbs"; rec "$p" bulk_err "$err"
  per_cpu "$p" bulk "$mbs"
}

# One round. The three proxies run side by side (each pinned to CPU 0, only
# the one measured under load), and every scenario is run on each of them
# back to back, so that the figures compared within a round are taken
# seconds apart rather than a minute: the machine's slow phases, which last
# tens of seconds here, then fall on all three alike. The order of the
# proxies turns by one each round.
run_round() {
  local all=() order=() n p scen i
  read -ra all <<<"$PROXIES"
  n=${#all[@]}
  for ((i = 0; i < n; i++)); do order+=("${all[$(((i + ROUND - 1) % n))]}"); done
  for p in "${order[@]}"; do
    start_proxy "$p"
    rec "$p" rss_idle "$(calc "$($PY "$HERE/lib.py" rss "$PPID_") / 1024")"
  done
  for scen in h1 h2 hs bulk; do
    for p in "${order[@]}"; do
      log "round $ROUND: $scen, $p"
      use_proxy "$p"
      "scen_$scen" "$p"
    done
  done
  for p in "${order[@]}"; do
    # Memory while holding idle keep-alive TLS connections, after the load
    # above (what the process kept from the load is not counted)...
    use_proxy "$p"
    log "round $ROUND: memory, $p"
    hold_conns "$p" rss_held rss_conn mem_err
    stop_proxy
  done
  for p in "${order[@]}"; do
    # ...and in a fresh process, against its idle size at start: the first
    # figure also depends on how much of the load's memory the allocator has
    # handed back to the kernel by the time it is taken.
    start_proxy "$p"
    hold_conns "$p" rss_fresh_held rss_fresh_conn mem_fresh_err
    stop_proxy
  done
}

# hold_conns PROXY HELD-KEY PER-CONN-KEY ERR-KEY: RSS before and while holding
# $HELD idle keep-alive TLS connections.
hold_conns() {
  local before held got failed hpid
  sleep 1
  before=$($PY "$HERE/lib.py" rss "$PPID_")
  rm -f "$W/ready"
  OPENSSL_CONF=$CLIENT_CNF taskset -c 1 $PY "$HERE/lib.py" hold "$HOST" "$PORT" "$HELD" 4 "$W/ready" &
  hpid=$!
  for _ in $(seq 600); do [ -f "$W/ready" ] && break; sleep 0.1; done
  sleep 1
  held=$($PY "$HERE/lib.py" rss "$PPID_")
  wait "$hpid" || true
  read -r got failed <"$W/ready"
  rec "$1" "$2" "$(calc "$held / 1024")"
  rec "$1" "$3" "$(calc "($held - $before) / max($got, 1)")"
  rec "$1" "$4" "$failed"
}

run_direct() {
  log "round $ROUND: upstream direct"
  taskset -c 1 wrk -t1 -c64 -d"${DUR}s" --latency "http://127.0.0.1:$UP/" >"$W/d1.out"
  read -r rps _ _ _ < <($PY "$HERE/lib.py" wrk "$W/d1.out")
  rec direct direct_rps "$rps"
  taskset -c 1 wrk -t1 -c8 -d"${DUR}s" --latency "http://127.0.0.1:$UP/bulk" >"$W/d2.out"
  read -r rps _ _ _ < <($PY "$HERE/lib.py" wrk "$W/d2.out")
  rec direct direct_mbs "$(calc "$rps * 1.048576")"
}

if [ -n "${BENCH_AB:-}" ]; then
  # Pairs of runs of one scenario: A is kestro-proxy, B the other build.
  SCEN=${BENCH_AB_SCENARIO:-h2}
  PAIRS=${BENCH_AB_PAIRS:-6}
  case $SCEN in h1 | h2 | hs | bulk) ;; *) echo "BENCH_AB_SCENARIO: h1, h2, hs or bulk" >&2; exit 1 ;; esac
  # Two fresh processes of one binary can differ by a few per cent for as
  # long as they run (placement in memory and caches): BENCH_AB_FRESH=1
  # starts both builds afresh for every pair, so that the median is over
  # processes as well as over time.
  FRESH=${BENCH_AB_FRESH:-0}
  ROUND=ab
  start_proxy kestro
  start_proxy kestro-b
  eff() { awk -v p="$1" -v k="${SCEN}_eff" '$2 == p && $3 == k {v = $4} END {print v}' "$RES"; }
  ratios=()
  log "A: $BIN; B: $BENCH_AB; $PAIRS pairs of ${DUR}s $SCEN runs$([ "$FRESH" = 1 ] && echo ', fresh processes for each')"
  for i in $(seq "$PAIRS"); do
    if [ "$FRESH" = 1 ] && [ "$i" -gt 1 ]; then
      for p in kestro kestro-b; do
        use_proxy "$p"
        stop_proxy
        start_proxy "$p"
      done
    fi
    order=(kestro kestro-b)
    if [ $((i % 2)) = 0 ]; then order=(kestro-b kestro); fi
    for p in "${order[@]}"; do
      use_proxy "$p"
      "scen_$SCEN" "$p"
    done
    a=$(eff kestro); b=$(eff kestro-b)
    ratios+=("$(calc "$b / $a")")
    first=A; [ "${order[0]}" = kestro ] || first=B
    printf 'pair %d (%s first): per proxy CPU-second A %.0f, B %.0f, B/A %.3f\n' "$i" "$first" "$a" "$b" "${ratios[-1]}"
  done
  printf '%s\n' "${ratios[@]}" | sort -g |
    awk -v n="$PAIRS" '{v[NR] = $1} END {printf "median B/A over %d pairs: %.3f\n", n, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
  exit 0
fi

log "kestro-proxy: $BIN; work directory $W; $ROUNDS rounds of ${DUR}s scenarios"
for ROUND in $(seq "$ROUNDS"); do
  run_direct
  run_round
done

echo
echo "kestro-proxy benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
echo "peers: $(nginx -v 2>&1 | sed 's/.*: //'), HAProxy $(haproxy -v | head -1 | awk '{print $3}'); kestro-proxy $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "proxies on CPU 0 (one worker each); load generators and upstream on CPU 1; ${DUR}s per scenario"
echo
$PY "$HERE/lib.py" table "$RES"
cp "$RES" "/tmp/kestro-bench-results.txt"
log "raw figures: /tmp/kestro-bench-results.txt"
