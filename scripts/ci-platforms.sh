#!/usr/bin/env bash
# The platform checks: Windows x64 under Wine, the Node.js major versions on Linux, Linux
# arm64 under qemu-user, and the prebuilt package. Needs `npm ci` done and these Debian
# packages installed (scripts/setup.sh installs them and enables qemu-aarch64's binfmt entry):
#   cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine wine64
#   g++-aarch64-linux-gnu qemu-user qemu-user-binfmt
# Downloads (npm registry only) Node.js runtimes into .cache/runtimes, once per machine.
# Usage: bash scripts/ci-platforms.sh [windows] [matrix] [arm64] [package]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WIN_BUILD=$ROOT/build/ci-win32-x64
LINUX_BUILD=$ROOT/build/ci-linux-x64
ARM64_BUILD=$ROOT/build/ci-linux-arm64
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(windows matrix arm64 package)

failed=()
timed() {
  local name=$1; shift
  local start=$SECONDS status=0
  echo "=== $name"
  "$@" || status=$?
  echo "=== $name: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
  [ $status -eq 0 ] || failed+=("$name")
}

check_windows_module() {
  local module=$WIN_BUILD/etfcodec.node dlls exports
  dlls=$(x86_64-w64-mingw32-objdump -p "$module" | sed -n 's/^\s*DLL Name: //p' | sort -u)
  echo "etfcodec.node imports from: $(echo $dlls)"
  # Only system DLLs; above all not node.exe (every host function is looked up instead).
  if echo "$dlls" | grep -viE '^(kernel32|msvcrt|api-ms-win-crt-.*)\.dll$'; then
    echo "etfcodec.node needs a DLL that is not part of Windows" >&2; return 1
  fi
  exports=$(x86_64-w64-mingw32-objdump -p "$module" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -cE '^\s+\[ *[0-9]+\] ' || true)
  [ "$exports" -eq 1 ] || { echo "etfcodec.node exports $exports names, expected 1" >&2; return 1; }
}

check_node_exe_zlib() {
  local major table
  for major in 24 26; do
    table=$(x86_64-w64-mingw32-objdump -p "$(node scripts/runtimes.js win "$major")")
    for fn in compressBound compress uncompress uncompress2; do
      grep -qE "\] (Cr_z_)?$fn\$" <<< "$table" \
        || { echo "node.exe $major exports no $fn" >&2; return 1; }
    done
    echo "node.exe $major exports compressBound, compress, uncompress and uncompress2"
  done
}

# Run inside `||`, where errexit is off: every step checks its own status.
windows() {
  local status=0
  cmake -S . -B "$WIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" > /dev/null || return 1
  cmake --build "$WIN_BUILD" --target etfcodec --parallel || return 1
  check_windows_module || return 1
  node scripts/runtimes.js win 18 24 26 > /dev/null || return 1
  check_node_exe_zlib || return 1
  node scripts/wine-node.js --node 24 --native "$WIN_BUILD/etfcodec.node" --suite || status=1
  node scripts/wine-node.js --node 26 --native "$WIN_BUILD/etfcodec.node" --suite || status=1
  return $status
}

matrix() {
  cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null || return 1
  cmake --build "$LINUX_BUILD" --target etfcodec --parallel || return 1
  node scripts/node-matrix.js --native "$LINUX_BUILD/etfcodec.node" 18 20 22 24 26
}

# The module as the package ships it: AArch64, needing nothing beyond the C library, and
# with the NEON path of the transcoder (its `shrn` narrowing) compiled in.
check_arm64_module() {
  local module=$ARM64_BUILD/etfcodec.node needed narrowings
  aarch64-linux-gnu-readelf -h "$module" | grep -q 'Machine:.*AArch64' \
    || { echo "etfcodec.node is not an AArch64 module" >&2; return 1; }
  needed=$(aarch64-linux-gnu-readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  echo "etfcodec.node (arm64) needs: $(echo $needed)"
  if echo "$needed" | grep -vE '^(libc|libm|libdl)\.so\.[0-9]+$|^ld-linux-aarch64\.so\.1$'; then
    echo "the arm64 module needs a library beyond the C library" >&2; return 1
  fi
  # grep -c reads to the end: with -q, objdump's SIGPIPE would fail the pipeline.
  narrowings=$(aarch64-linux-gnu-objdump -d "$module" | grep -cE '\sshrn\s' || true)
  [ "$narrowings" -gt 0 ] || { echo "the arm64 module has no NEON ASCII-run code" >&2; return 1; }
}

# The transcoder's own tests (the NEON ASCII runs against the portable version, and the
# whole UTF-8 transcoder) as an arm64 program. It is static, with GoogleTest built from the
# sources Debian's libgtest-dev ships: no arm64 library beyond the cross sysroot is needed.
arm64_transcoder_tests() {
  local gtest=/usr/src/googletest/googletest out=$ARM64_BUILD/transcoder_tests status=0
  aarch64-linux-gnu-g++ -std=c++17 -O2 -pthread -Isrc -I"$gtest/include" -I"$gtest" \
    test/native/unit/ascii_runs_test.cpp test/native/unit/utf8_text_test.cpp src/decode/utf8_text.cpp \
    "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc" -static -o "$out" 2> "$out.log" \
    || { cat "$out.log" >&2; return 1; }
  "$out" > "$out.out" 2>&1 || status=1
  grep -E '^ascii runs: |^\[  (PASSED|FAILED)  \]|^\[  FAILED  \] ' "$out.out"
  [ $status -eq 0 ] || { cat "$out.out" >&2; return 1; }
  grep -q '^ascii runs: NEON$' "$out.out" || { echo "the arm64 transcoder does not use NEON" >&2; return 1; }
}

# Figures under emulation say nothing of arm64 hardware: a sanity check that the bench runs
# there, labelled as such.
bench_arm64() {
  [ -d bench/node_modules/msgpackr ] || npm ci --prefix bench --no-audit --no-fund > /dev/null || return 1
  echo "--- bench, quick profile, arm64 EMULATED by qemu-aarch64 on $(uname -m): not arm64 performance"
  node scripts/qemu-arm64.js --node 24 --native "$ARM64_BUILD/etfcodec.node" -- \
    --expose-gc bench/run.js --quick --no-erlang --out="$ROOT/build/bench-arm64-qemu"
}

# Run inside `||`, where errexit is off: every step checks its own status.
arm64() {
  local status=0
  cmake -S . -B "$ARM64_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
    "-DCMAKE_MODULE_LINKER_FLAGS=-static-libstdc++ -static-libgcc" > /dev/null || return 1
  cmake --build "$ARM64_BUILD" --target etfcodec --parallel || return 1
  check_arm64_module || return 1
  arm64_transcoder_tests || status=1
  node scripts/runtimes.js linux-arm64 20 22 24 26 > /dev/null || return 1
  node scripts/node-matrix.js --arch arm64 --parallel --native "$ARM64_BUILD/etfcodec.node" 20 22 24 26 || status=1
  bench_arm64 || status=1
  return $status
}

package() {
  node scripts/check-prebuilt-install.js
}

for part in "${parts[@]}"; do
  case $part in
    windows) timed "Windows x64 under Wine" windows ;;
    matrix) timed "Node.js 18 to 26 on Linux" matrix ;;
    arm64) timed "Linux arm64 under qemu-user, Node.js 20 to 26" arm64 ;;
    package) timed "prebuilt package" package ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "platform checks failed: ${failed[*]}" >&2
  exit 1
fi
