#!/usr/bin/env bash
# Line and region coverage of the decoder's sources reached by one fuzz target's inputs:
# its seeds, its regression inputs and the corpus that scripts/fuzz.sh has grown in
# build-fuzz/corpus/<target>/. The target is built with clang's source-based coverage
# and replays the inputs without libFuzzer.
#
#   scripts/fuzz-coverage.sh [target] [source file...]
#
# Default: decode_tape, reported for src/decode/. Needs clang and llvm (llvm-profdata,
# llvm-cov) besides what scripts/fuzz.sh needs.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-decode_tape}
shift || true
sources=("$@")
[ ${#sources[@]} -eq 0 ] && sources=(src/decode/)
BUILD=${ETFCODEC_COVERAGE_BUILD:-build-coverage}
FUZZ_BUILD=${ETFCODEC_FUZZ_BUILD:-build-fuzz}

flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DETFCODEC_BUILD_TESTS=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
ninja -C "$BUILD" "fuzz_$target" >/dev/null

profile_dir=$(mktemp -d)
trap 'rm -rf "$profile_dir"' EXIT
LLVM_PROFILE_FILE="$profile_dir/replay.profraw" "$BUILD/fuzz/fuzz_$target" \
  "fuzz/seeds/$target" "fuzz/regressions/$target" "$FUZZ_BUILD/corpus/$target" 2>/dev/null
llvm-profdata merge -sparse "$profile_dir/replay.profraw" -o "$profile_dir/replay.profdata"
llvm-cov report "$BUILD/fuzz/fuzz_$target" -instr-profile="$profile_dir/replay.profdata" \
  "${sources[@]}"
