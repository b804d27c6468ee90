#!/usr/bin/env bash
# Builds kestro-proxy with profile-guided optimisation, in three steps in one
# build directory: an instrumented build; a training run of it under the
# benchmark's loads (bench/run.sh, one short round beside nginx: HTTP/1.1
# and HTTP/2 over TLS, full handshakes, 1 MiB answers, idle connections);
# and the build that uses the profile the daemon wrote when it stopped.
#
# Usage (as root: the training run installs the benchmark's packages and
# runs in a private mount namespace; at least 2 CPUs):
#   scripts/build-pgo.sh [build-dir]        (default build-pgo)
# The optimised executable is build-dir/src/cmd/proxy/kestro-proxy, and its
# path is the only line on the standard output (logs go to the standard
# error, the training run's to build-dir/pgo-training.txt);
# `scripts/package.sh build-dir` packages it. KESTRO_JOBS sets the build's
# parallelism, KESTRO_PGO_SECONDS the seconds of each training load
# (default 3), KESTRO_CMAKE_ARGS adds options to both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD="${1:-build-pgo}"
case "$BUILD" in /*) ;; *) BUILD="$root/$BUILD" ;; esac
JOBS=${KESTRO_JOBS:-$(nproc)}
PROFILE="$BUILD/pgo-profile"
bin="$BUILD/src/cmd/proxy/kestro-proxy"
read -r -a extra <<<"${KESTRO_CMAKE_ARGS:-}"

bash scripts/install-deps.sh >&2

# Step 1: the instrumented build (debug information as the package wants
# it; it does not change the code, so the profile matches either way).
# Link-time optimisation as well: with the profile it inlines across the
# libraries' boundaries where the requests go. (GCC 12 warns that the frames
# of coroutines defined in headers differ between translation units: only
# the names of its own temporaries in them do.)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DKESTRO_BUILD_TESTS=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DKESTRO_PGO=generate -DKESTRO_PGO_DIR="$PROFILE" "${extra[@]}" >&2
rm -rf "$PROFILE"
cmake --build "$BUILD" --target kestro-proxy --parallel "$JOBS" >&2

# Step 2: the training run.
echo "build-pgo: training run (log in $BUILD/pgo-training.txt)" >&2
if ! BENCH_PROXIES="nginx kestro" BENCH_ROUNDS=1 BENCH_SECONDS="${KESTRO_PGO_SECONDS:-3}" BENCH_CONNS_HELD=200 \
  bash bench/run.sh "$bin" >"$BUILD/pgo-training.txt" 2>&1; then
  echo "build-pgo: the training run failed; see $BUILD/pgo-training.txt" >&2
  exit 1
fi
if [ -z "$(find "$PROFILE" -name '*.gcda' -print -quit 2>/dev/null)" ]; then
  echo "build-pgo: the training run wrote no profile; see $BUILD/pgo-training.txt" >&2
  exit 1
fi

# Step 3: the optimised build, in the same directory (the profile's files
# are named after its object files).
cmake -S . -B "$BUILD" -DKESTRO_PGO=use "${extra[@]}" >&2
cmake --build "$BUILD" --target kestro-proxy --parallel "$JOBS" >&2
echo "$bin"
