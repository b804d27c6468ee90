#!/usr/bin/env bash
# Builds tests with sanitizers and runs them; fails on any report.
# Usage: scripts/sanitize.sh address|thread
#   address  AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#            (build-asan), the whole test suite
#   thread   ThreadSanitizer (build-tsan), the tests that exercise
#            concurrency: certificate store, table swaps, yamux sessions,
#            the control link and the HTTP/2 server
# JOBS sets the build and test parallelism (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
JOBS="${JOBS:-$(nproc)}"
case "$mode" in
  address)
    BUILD=build-asan
    SANITIZE=address,undefined
    TARGETS=(all)
    export ASAN_OPTIONS="detect_leaks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    BUILD=build-tsan
    SANITIZE=thread
    TARGETS=(kestro_certs_test kestro_proxy_test yamux_session_test
             yamux_interop_test kestro_link_test kestro_h2_test)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh --with-test-tools
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRO_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD" --parallel "$JOBS" --target "${TARGETS[@]}"
# Tests of targets that this run does not build are listed as *_NOT_BUILT.
ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" --timeout 600 \
  -E '_NOT_BUILT$'
