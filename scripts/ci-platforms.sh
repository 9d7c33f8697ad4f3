#!/usr/bin/env bash
# The platform checks: Windows x64 under Wine, the Node.js major versions on Linux, and the
# prebuilt package. Needs `npm ci` done and these Debian packages installed:
#   cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine wine64
# Downloads (npm registry only) Node.js runtimes into .cache/runtimes, once per machine.
# Usage: bash scripts/ci-platforms.sh [windows] [matrix] [package]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WIN_BUILD=$ROOT/build/ci-win32-x64
LINUX_BUILD=$ROOT/build/ci-linux-x64
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(windows matrix package)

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
    for fn in compressBound compress uncompress; do
      grep -qE "\] (Cr_z_)?$fn\$" <<< "$table" \
        || { echo "node.exe $major exports no $fn" >&2; return 1; }
    done
    echo "node.exe $major exports compressBound, compress and uncompress"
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

package() {
  node scripts/check-prebuilt-install.js
}

for part in "${parts[@]}"; do
  case $part in
    windows) timed "Windows x64 under Wine" windows ;;
    matrix) timed "Node.js 18 to 26 on Linux" matrix ;;
    package) timed "prebuilt package" package ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "platform checks failed: ${failed[*]}" >&2
  exit 1
fi
