#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and runs each one for a
# bounded time, starting from its seed corpus and saved regressions. Fails
# when any target crashes, leaks, hits undefined behaviour, hangs or fails
# one of its checks; the failing input is left in build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds-per-target] [target ...]
#   (targets by name without the fuzz_ prefix; default: all of them)
# JOBS sets the build parallelism (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

SECS="${1:-30}"
shift || true
BUILD=build-fuzz
bash scripts/install-deps.sh --with-fuzz
JOBS="${JOBS:-$(nproc)}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRO_FUZZ=ON -DKESTRO_BUILD_TESTS=OFF >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  # The list in fuzz/targets.cmake.
  mapfile -t targets < <(sed -n '/^set(KESTRO_FUZZ_TARGETS/,/)/p' fuzz/targets.cmake |
    sed -e 's/^set(KESTRO_FUZZ_TARGETS//' -e 's/)//' | tr -s ' ' '\n' | grep -v '^$')
fi
cmake --build "$BUILD" --parallel "$JOBS" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for t in "${targets[@]}"; do
  work="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  dirs=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  echo "== fuzz_$t for ${SECS}s"
  if ! "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECS" -timeout=20 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
      "${dirs[@]}" >"$BUILD/fuzz_$t.log" 2>&1; then
    tail -n 60 "$BUILD/fuzz_$t.log"
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$BUILD/fuzz_$t.log" || true
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $BUILD/artifacts/)" >&2
  exit 1
fi
echo "all fuzz targets ran ${SECS}s each without a failure"
