#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its seeds and regression inputs.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# Default: 45 seconds for each of the five targets (decode, decode_bigints_as_strings,
# decode_tape, encode, old_float). decode_tape runs the default decode path (the tape
# and a C++ reading of it) against the direct sink, and starts from the decode target's
# regression inputs too; its grown corpus is then replayed through the package in
# Node.js with the real JavaScript builder (fuzz/replay-in-node.js, which needs the
# built add-on, as after npm ci). The growing corpus is kept in
# build-fuzz/corpus/<target>/, so a later run goes on from there. A crash, a sanitizer
# report, a leak of the module's heap blocks or a failed check leaves the input in
# build-fuzz/findings/<target>/ and makes the script fail; copy such an input into
# fuzz/regressions/<target>/ once it is fixed.
#
# Needs clang, libclang-rt-14-dev (libFuzzer and the sanitizer runtimes), llvm (the
# symbolizer), zlib1g-dev, cmake and ninja.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decode decode_bigints_as_strings decode_tape encode old_float)
BUILD=${ETFCODEC_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DETFCODEC_BUILD_FUZZERS=ON -DETFCODEC_SANITIZE=address,undefined >/dev/null
ninja -C "$BUILD" "${targets[@]/#/fuzz_}"

# Allocations above 256 MiB fail, as on a loaded machine: a declared envelope length is
# trusted for its allocation (up to 4 GiB), so this keeps such inputs fast and takes
# the decoder down its "Out of memory" path instead.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=256:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}

status=0
for target in "${targets[@]}"; do
  corpus="$BUILD/corpus/$target"
  findings="$BUILD/findings/$target"
  mkdir -p "$corpus" "$findings"
  dictionary=()
  [ -f "fuzz/$target.dict" ] && dictionary=("-dict=fuzz/$target.dict")
  related=()
  [ "$target" = decode_tape ] && related=(fuzz/regressions/decode)
  echo "=== $target: $seconds s"
  if ! "$BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 \
      -malloc_limit_mb=512 -max_len=8192 -print_final_stats=1 \
      -artifact_prefix="$findings/" "${dictionary[@]}" \
      "$corpus" "fuzz/seeds/$target" "fuzz/regressions/$target" "${related[@]}" \
      2>"$BUILD/$target.log"; then
    status=1
    echo "!!! $target: finding; see $BUILD/$target.log and $findings/" >&2
    grep -E "ERROR|finding|SUMMARY|panic" "$BUILD/$target.log" | head -20 >&2 || true
  fi
  # The last status line and the final statistics: coverage, features, runs, speed.
  grep -E "^#[0-9]+.*(DONE|pulse|NEW|REDUCE)" "$BUILD/$target.log" | tail -1 || true
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$BUILD/$target.log" || true
  # The grown corpus through the package in Node.js, with the real JavaScript builder.
  if [ "$target" = decode_tape ] && command -v node >/dev/null; then
    node fuzz/replay-in-node.js "$corpus" "fuzz/seeds/$target" "fuzz/regressions/$target" \
      "${related[@]}" || { status=1; echo "!!! decode_tape: the builder in Node.js disagreed" >&2; }
  fi
done
exit $status
