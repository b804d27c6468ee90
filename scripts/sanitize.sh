#!/usr/bin/env bash
# Builds tests with sanitizers and runs them; fails on any report.
# Usage: scripts/sanitize.sh address|thread [test-target ...]
#   address  AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#            (build-asan): the whole test suite
#   thread   ThreadSanitizer (build-tsan): the tests that exercise
#            concurrency: certificate store, table swaps, yamux sessions,
#            the control link, the HTTP/2 server, the TLS stream and the
#            per-thread cache behind operator new
#   Test targets given after the mode (kestro_grant_test, fuzz_replay_test,
#   ...) are built and run instead of the mode's default set.
# Reports of every instrumented process, the daemons that the tests start
# included, are collected in <build>/sanitizer-reports/ and printed at the
# end. JOBS sets the build and test parallelism (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
shift || true
JOBS="${JOBS:-$(nproc)}"
case "$mode" in
  address)
    BUILD=build-asan
    SANITIZE=address,undefined
    DEFAULT=()  # everything
    ;;
  thread)
    BUILD=build-tsan
    SANITIZE=thread
    DEFAULT=(kestro_certs_test kestro_proxy_test yamux_session_test yamux_interop_test
             kestro_link_test kestro_h2_test kestro_tls_stream_test kestro_new_cache_test)
    ;;
  *)
    echo "usage: $0 address|thread [test-target ...]" >&2
    exit 2
    ;;
esac
if [ "$#" -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=("${DEFAULT[@]}")
fi

bash scripts/install-deps.sh --with-test-tools
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRO_SANITIZE="$SANITIZE" >/dev/null
if [ "${#TARGETS[@]}" -gt 0 ]; then
  cmake --build "$BUILD" --parallel "$JOBS" --target "${TARGETS[@]}"
else
  cmake --build "$BUILD" --parallel "$JOBS"
fi

REPORTS="$PWD/$BUILD/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
case "$mode" in
  address)
    export ASAN_OPTIONS="detect_leaks=1:log_path=$REPORTS/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan"
    ;;
  thread)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$REPORTS/tsan suppressions=$PWD/scripts/tsan.supp"
    ;;
esac

select=()
if [ "${#TARGETS[@]}" -gt 0 ]; then
  # The tests whose command is one of the targets, by number.
  numbers=$(ctest --test-dir "$BUILD" --show-only=json-v1 | python3 -c '
import json, os, sys
targets = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
print(",".join(str(i + 1) for i, t in enumerate(tests)
               if os.path.basename((t.get("command") or [""])[0]) in targets))
' "${TARGETS[@]}")
  if [ -z "$numbers" ]; then
    echo "no tests found for ${TARGETS[*]}" >&2
    exit 1
  fi
  select=(-I "0,0,0,$numbers")
fi

status=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" --timeout 600 "${select[@]}" || status=$?

if compgen -G "$REPORTS/*" >/dev/null; then
  for f in "$REPORTS"/*; do
    echo "==== $f"
    head -n 80 "$f"
  done
  echo "sanitizer reports in $REPORTS" >&2
  exit 1
fi
exit "$status"
