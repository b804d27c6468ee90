#!/usr/bin/env bash
# Checks a kestro-proxy Debian package built by scripts/package.sh.
# Usage: scripts/check-package.sh <deb>
#
# Without installing anything: the control data (name, version, Depends,
# conffiles, maintainer scripts), the contents with their paths, owners and
# modes, the example configuration, the systemd unit (systemd-analyze verify
# against the extracted tree), the manual page (groff and man without
# warnings) and the bash completion.
#
# With KESTRO_CHECK_INSTALL=1 (as root, on a disposable machine), also:
# installs the package with dpkg -i, runs the installed daemon with the
# shipped configuration moved to free loopback ports, checks that it serves
# HTTPS, redirects plain HTTP, answers on its status socket and metrics
# port, stops with exit status 0 on SIGTERM, then removes and purges it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=packaging/deb-version.sh
source "$root/packaging/deb-version.sh"

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 <kestro-proxy .deb>" >&2
  exit 2
fi
deb=$(realpath "$1")

bash scripts/install-deps.sh --with-packaging

fail() {
  echo "check-package: FAIL: $*" >&2
  exit 1
}
ok() {
  echo "check-package: ok: $*"
}

work=$(mktemp -d)
cleanup_work() { rm -rf "$work"; }
trap cleanup_work EXIT
export LC_ALL=C.UTF-8

# --- control data -----------------------------------------------------------

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "kestro-proxy" ] || fail "Package is not kestro-proxy"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is not $(dpkg --print-architecture)"
version=$(field Version)
dpkg --validate-version "$version" || fail "Version $version is not a valid Debian version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"

info=$(dpkg-deb --info "$deb")
for member in control conffiles md5sums postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\*? +$member( |$)" <<<"$info" ||
    fail "dpkg-deb --info lists no $member"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = "/etc/kestro/proxy/proxy.yml" ] ||
  fail "conffiles is not exactly /etc/kestro/proxy/proxy.yml"
for script in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh$" <<<"$info" ||
    fail "$script is not an executable /bin/sh script"
  dpkg-deb --info "$deb" "$script" | sh -n || fail "$script does not parse"
done
ok "control: kestro-proxy $version, conffiles, maintainer scripts"

# --- contents ---------------------------------------------------------------

contents=$(dpkg-deb --contents "$deb")
# mode, then path as dpkg-deb lists them; every entry is owned by root/root.
expected=(
  "-rwxr-xr-x ./usr/bin/kestro-proxy"
  "-rw-r--r-- ./etc/kestro/proxy/proxy.yml"
  "drwx------ ./var/lib/kestro/proxy/"
  "-rw-r--r-- ./usr/share/bash-completion/completions/kestro-proxy"
  "-rw-r--r-- ./usr/share/man/man8/kestro-proxy.8.gz"
  "-rw-r--r-- ./lib/systemd/system/kestro-proxy.service"
)
for e in "${expected[@]}"; do
  mode="${e%% *}" path="${e#* }"
  awk -v m="$mode" -v p="$path" '$1 == m && $2 == "root/root" && $6 == p { found = 1 } END { exit !found }' \
    <<<"$contents" || fail "contents: no $path with mode $mode owned by root/root"
done
awk '$2 != "root/root" { bad = 1; print "  " $0 } END { exit bad }' <<<"$contents" ||
  fail "contents: entries not owned by root/root"
awk 'substr($1, 9, 1) == "w" && substr($1, 1, 1) != "l" { bad = 1; print "  " $0 } END { exit bad }' \
  <<<"$contents" || fail "contents: world-writable entries"
ok "contents: paths, modes and owners"

ext="$work/root"
mkdir -p "$ext"
dpkg-deb --extract "$deb" "$ext"
bin="$ext/usr/bin/kestro-proxy"

# --- version and dependencies of the binary ---------------------------------

text=$("$bin" --version)
[[ $text == "kestro-proxy version "* ]] || fail "unexpected --version output: $text"
text="${text#kestro-proxy version }"
kestro_version_parts "$text"
want=$(kestro_deb_version "$KESTRO_V" "$KESTRO_C" "$KESTRO_D")
[ "$version" = "$want" ] || fail "Version $version does not match the binary's version text \"$text\" ($want)"
ok "version $version from \"$text\""

# Every library the binary needs must come from a package named in Depends.
while read -r soname path; do
  [ -n "$path" ] || fail "ldd cannot resolve $soname"
  owner=""
  for p in "$path" "/usr${path#/usr}" "${path#/usr}" "$(realpath "$path")"; do
    owner=$(dpkg -S "$p" 2>/dev/null) || continue
    owner="${owner%%:*}"
    break
  done
  [ -n "$owner" ] || fail "no package owns $path ($soname)"
  awk -v RS=', ' -v p="$owner" '$1 == p { found = 1 } END { exit !found }' <<<"$depends" ||
    fail "Depends lacks $owner, which provides $soname"
done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 } $2 == "=>" && $3 == "not" { print $1 }')
ok "Depends: $depends"

# --- example configuration --------------------------------------------------

conf="$ext/etc/kestro/proxy/proxy.yml"
# Each key appears once, commented out with its default, except control-url,
# which is required and set.
config_lines=(
  "# proxy-id: local"
  "control-url: http://127.0.0.1:8081"
  "# cluster-url: unix:/run/kestro/control/cluster.sock"
  "# cluster-cert-file: /var/lib/kestro/ipc/proxy-local.pem"
  "# cluster-key-file: /var/lib/kestro/ipc/proxy-local.key"
  "# cluster-ca-cert-file: /var/lib/kestro/ipc/ca.pem"
  "# listen-https: \":443\""
  "# listen-http: \":80\""
  "# listen-metrics: \"\""
  "# data-dir: /var/lib/kestro/proxy"
)
for line in "${config_lines[@]}"; do
  key="${line#\# }"
  key="${key%%:*}"
  [ "$(grep -Ec "^(# )?$key:" "$conf")" = 1 ] || fail "proxy.yml: key $key is not there exactly once"
  grep -Fxq "$line" "$conf" || fail "proxy.yml: no line \"$line\""
done
ok "proxy.yml: every key with its default, control-url set"

# --- systemd unit -----------------------------------------------------------

unit="$ext/lib/systemd/system/kestro-proxy.service"
unit_lines=(
  "Type=simple"
  "ExecStart=/usr/bin/kestro-proxy serve -c /etc/kestro/proxy/proxy.yml"
  "Restart=on-failure"
  "RestartSec=2"
  "KillSignal=SIGTERM"
  "AmbientCapabilities=CAP_NET_BIND_SERVICE"
  "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"
  "NoNewPrivileges=yes"
  "LimitNOFILE=1048576"
  "ProtectSystem=strict"
  "ReadWritePaths=/var/lib/kestro/proxy /run/kestro"
  "RuntimeDirectory=kestro/proxy"
  "ProtectHome=yes"
  "PrivateTmp=yes"
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"
  "WantedBy=multi-user.target"
)
for line in "${unit_lines[@]}"; do
  grep -Fxq "$line" "$unit" || fail "kestro-proxy.service: no line \"$line\""
done
# systemd-analyze verify works on the extracted tree as the root directory:
# it checks the unit's syntax and values, that ExecStart names an executable
# inside that root, and (through MANPATH) that the page of Documentation=
# exists. The units the service depends on come from the host.
mkdir -p "$ext/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$ext/usr/lib/systemd/"
if ! out=$(MANPATH="$ext/usr/share/man" systemd-analyze verify --root="$ext" kestro-proxy.service 2>&1) ||
  [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  fail "systemd-analyze verify rejects kestro-proxy.service"
fi
ok "kestro-proxy.service: systemd-analyze verify"

# --- manual page ------------------------------------------------------------

page="$ext/usr/share/man/man8/kestro-proxy.8.gz"
if ! out=$(zcat "$page" | groff -man -ww -z 2>&1) || [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  fail "groff warns about kestro-proxy.8"
fi
if ! out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$work/man.txt") || [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  fail "man -l warns about kestro-proxy.8"
fi
for section in NAME SYNOPSIS COMMANDS OPTIONS CONFIGURATION FILES SIGNALS "EXIT STATUS" LOGGING; do
  grep -qx "$section" "$work/man.txt" || fail "kestro-proxy.8 has no $section section"
done
ok "kestro-proxy.8: renders without warnings"

# --- bash completion --------------------------------------------------------

# The completion asks the program on PATH: the extracted one.
# Each case: the words typed, the last one being completed, "=>", the
# candidates expected.
completion_cases=(
  "kestro-proxy st => status"
  "kestro-proxy s => serve status"
  "kestro-proxy route l => list"
  "kestro-proxy serve --c => --config"
  "kestro-proxy route list --j => --json"
)
for c in "${completion_cases[@]}"; do
  words="${c% => *}" want="${c#* => }"
  got=$(PATH="$ext/usr/bin:$PATH" WORDS="$words" bash -c '
    set -eu
    source "$1"
    read -ra COMP_WORDS <<<"$WORDS"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kestro_proxy
    echo "${COMPREPLY[*]}"' _ "$ext/usr/share/bash-completion/completions/kestro-proxy")
  [ "$got" = "$want" ] || fail "completion of \"$words\": got \"$got\", want \"$want\""
done
# After -c, file names.
touch "$work/proxy-test.yml"
got=$(PATH="$ext/usr/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(kestro-proxy serve -c "$2/proxy-te")
  COMP_CWORD=3
  _kestro_proxy
  echo "${COMPREPLY[*]}"' _ "$ext/usr/share/bash-completion/completions/kestro-proxy" "$work")
[ "$got" = "$work/proxy-test.yml" ] || fail "completion after -c: got \"$got\""
ok "bash completion"

if [ "${KESTRO_CHECK_INSTALL:-}" != "1" ]; then
  echo "check-package: $deb passes (set KESTRO_CHECK_INSTALL=1 to install and run it)"
  exit 0
fi

# --- install, run, remove ---------------------------------------------------

[ "$(id -u)" = 0 ] || fail "the install check needs root"
sock=/run/kestro/proxy/proxy.sock
if [ -S "$sock" ] && command -v kestro-proxy >/dev/null && kestro-proxy status >/dev/null 2>&1; then
  fail "a kestro-proxy daemon already answers on $sock; not touching this machine"
fi

daemon="" control=""
cleanup_install() {
  if [ -n "$daemon" ]; then kill -KILL "$daemon" 2>/dev/null || true; fi
  if [ -n "$control" ]; then kill "$control" 2>/dev/null || true; fi
  dpkg --purge kestro-proxy >/dev/null 2>&1 || true
  cleanup_work
}
trap cleanup_install EXIT

dpkg -i "$deb"
[ "$(dpkg-query -W -f='${Status} ${Version}' kestro-proxy)" = "install ok installed $version" ] ||
  fail "dpkg does not report kestro-proxy $version as installed"
[ "$(stat -c '%a %U' /var/lib/kestro/proxy)" = "700 root" ] || fail "/var/lib/kestro/proxy is not mode 0700, root's"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' kestro-proxy)
grep -q '^ /etc/kestro/proxy/proxy.yml ' <<<"$conffiles" ||
  fail "dpkg does not record /etc/kestro/proxy/proxy.yml as a conffile"
[ "$(/usr/bin/kestro-proxy --version)" = "kestro-proxy version $text" ] || fail "installed --version differs"
ok "installed"

read -r https_port http_port metrics_port control_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
[ -n "$control_port" ] || fail "no free loopback ports"

# A stand-in for control: requests no route takes end up here.
mkdir -p "$work/control"
echo "control stand-in" > "$work/control/index.html"
python3 -m http.server "$control_port" --bind 127.0.0.1 --directory "$work/control" >"$work/control.log" 2>&1 &
control=$!
curl_q=(curl --noproxy '*' --silent --show-error --max-time 5)
for _ in $(seq 1 100); do
  "${curl_q[@]}" -o /dev/null "http://127.0.0.1:$control_port/" 2>/dev/null && break
  kill -0 "$control" 2>/dev/null || { cat "$work/control.log" >&2; fail "the control stand-in exited"; }
  sleep 0.2
done

# The shipped configuration with every key uncommented (so each default line
# must be valid YAML for its key), moved to loopback ports.
cfg="$work/proxy.yml"
sed -E \
  -e 's/^# ([a-z-]+: )/\1/' \
  -e "s|^control-url: .*|control-url: http://127.0.0.1:$control_port|" \
  -e "s|^listen-https: .*|listen-https: 127.0.0.1:$https_port|" \
  -e "s|^listen-http: .*|listen-http: 127.0.0.1:$http_port|" \
  -e "s|^listen-metrics: .*|listen-metrics: 127.0.0.1:$metrics_port|" \
  /etc/kestro/proxy/proxy.yml > "$cfg"
[ "$(grep -Ec '^[a-z-]+: ' "$cfg")" = 10 ] || fail "the edited configuration does not set all ten keys"

/usr/bin/kestro-proxy serve -c "$cfg" 2>"$work/daemon.log" &
daemon=$!

served=""
for _ in $(seq 1 100); do
  if ! kill -0 "$daemon" 2>/dev/null; then
    cat "$work/daemon.log" >&2
    fail "the daemon exited at start"
  fi
  if "${curl_q[@]}" -k -o /dev/null --resolve "app.example.test:$https_port:127.0.0.1" \
    "https://app.example.test:$https_port/" 2>/dev/null; then
    served=1
    break
  fi
  sleep 0.2
done
[ -n "$served" ] || { cat "$work/daemon.log" >&2; fail "the daemon does not serve HTTPS on 127.0.0.1:$https_port"; }

# No route for this host: the request goes to control.
body=$("${curl_q[@]}" -k --resolve "app.example.test:$https_port:127.0.0.1" \
  -w ' %{http_code}' "https://app.example.test:$https_port/") || fail "HTTPS request failed"
[ "$body" = "control stand-in
 200" ] || { cat "$work/daemon.log" >&2; fail "HTTPS answer: $body"; }
ok "HTTPS served, forwarded to control"

got=$("${curl_q[@]}" -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: app.example.test' \
  "http://127.0.0.1:$http_port/some/path?x=1")
[ "$got" = "301 https://app.example.test/some/path?x=1" ] || fail "plain HTTP answer: $got"
ok "plain HTTP redirects to HTTPS"

status=$(/usr/bin/kestro-proxy status --json) || fail "kestro-proxy status failed"
python3 -c '
import json, sys
s = json.loads(sys.argv[1])
assert s["version"] == sys.argv[2], s
assert s["control_url"] == sys.argv[3], s
assert s["proxy_id"] == "local", s
' "$status" "$text" "http://127.0.0.1:$control_port" || fail "status: $status"
[ "$(stat -c %a "$sock")" = 600 ] || fail "$sock is not mode 0600"
metrics=$("${curl_q[@]}" "http://127.0.0.1:$metrics_port/metrics") || fail "metrics scrape failed"
grep -q '^kestro_proxy_requests_total{' <<<"$metrics" || fail "metrics do not count the request"
ok "status socket and metrics"

kill -TERM "$daemon"
for _ in $(seq 1 50); do
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$daemon" 2>/dev/null; then
  fail "the daemon is still running 10 s after SIGTERM"
fi
rc=0
wait "$daemon" || rc=$?
daemon=""
[ "$rc" = 0 ] || { cat "$work/daemon.log" >&2; fail "exit status $rc after SIGTERM"; }
[ ! -e "$sock" ] || fail "$sock is left after the stop"
grep -q ' INFO Listening for HTTPS ' "$work/daemon.log" || fail "no start-up log line"
ok "SIGTERM: exit status 0"

dpkg -r kestro-proxy
[ ! -e /usr/bin/kestro-proxy ] || fail "/usr/bin/kestro-proxy is left after dpkg -r"
[ -f /etc/kestro/proxy/proxy.yml ] || fail "dpkg -r removed the conffile"
[ "$(dpkg-query -W -f='${Status}' kestro-proxy)" = "deinstall ok config-files" ] || fail "unexpected state after dpkg -r"
dpkg --purge kestro-proxy
[ ! -e /etc/kestro/proxy/proxy.yml ] || fail "the conffile is left after purge"
[ ! -e /var/lib/kestro/proxy ] || fail "/var/lib/kestro/proxy is left after purge"
ok "removed and purged"
echo "check-package: $deb passes, installed and run"
