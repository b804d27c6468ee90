#!/usr/bin/env bash
# Builds kestro-proxy and runs it on loopback with a local data directory, a
# sample app and a stand-in for control. Run as root: the status socket has
# the fixed path /run/kestro/proxy/proxy.sock. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_TESTS=OFF
cmake --build build-demo --target kestro-proxy --parallel "$(nproc)"

demo="$root/demo"
mkdir -p "$demo/data" "$demo/app" "$demo/control"
chmod 0700 "$demo/data"
echo "Hello from the demo app behind kestro-proxy" > "$demo/app/index.html"
echo "This is control: no app serves this host name" > "$demo/control/index.html"
cat > "$demo/proxy.yml" <<YAML
proxy-id: demo
control-url: http://127.0.0.1:9081
cluster-url: unix:$demo/cluster.sock
listen-https: 127.0.0.1:8443
listen-http: 127.0.0.1:8080
listen-metrics: 127.0.0.1:9090
data-dir: $demo/data
YAML
# The routing table control would push, as the proxy caches it.
printf '%s' '{"seq":1,"routes":[{"host":"app.localhost","target":"127.0.0.1:9080"}]}' > "$demo/data/routes.json"
chmod 0600 "$demo/data/routes.json"

python3 -m http.server 9080 --bind 127.0.0.1 --directory "$demo/app" >/dev/null 2>&1 &
app=$!
python3 -m http.server 9081 --bind 127.0.0.1 --directory "$demo/control" >/dev/null 2>&1 &
control=$!
trap 'kill $app $control 2>/dev/null || true' EXIT

cat <<TXT
kestro-proxy is starting. In another terminal:
  curl -k --resolve app.localhost:8443:127.0.0.1 https://app.localhost:8443/
  curl -k --http2 --resolve other.localhost:8443:127.0.0.1 https://other.localhost:8443/
  curl -i http://127.0.0.1:8080/some/path
  curl http://127.0.0.1:9090/metrics
  sudo $root/build-demo/src/cmd/proxy/kestro-proxy status
  sudo $root/build-demo/src/cmd/proxy/kestro-proxy route list
TXT
"$root/build-demo/src/cmd/proxy/kestro-proxy" serve -c "$demo/proxy.yml"
