#!/usr/bin/env bash
# The JavaScript suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of
# the module, loaded into an ordinary Node.js: the ASan runtime is preloaded, since node
# itself is not instrumented. LeakSanitizer stays on: Node.js exits without leaks of its
# own, so any report is the module's. In particular every environment's module state
# must be freed by its finaliser when the environment is torn down (the worker threads
# of test/concurrency.test.js come and go by the dozen); a state that outlives its
# environment is reported as a leak allocated in napi_register_module_v1.
#
#   scripts/asan-node.sh [test files...]     (default: the whole suite, as npm test runs it)
#
# Needs clang and its runtime (Debian: clang, libclang-rt-14-dev, llvm for the symbolizer).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${ETFCODEC_ASAN_BUILD:-build-asan}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DETFCODEC_SANITIZE=address,undefined -DCMAKE_MODULE_LINKER_FLAGS=-shared-libasan >/dev/null
ninja -C "$BUILD" etfcodec

runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$runtime" ] || { echo "asan-node: no ASan runtime at $runtime (install libclang-rt-14-dev)" >&2; exit 1; }

if [ $# -eq 0 ]; then
  mapfile -t files < <(node -p "require('./scripts/test-files').findTests('test').join('\\n')")
else
  files=("$@")
fi

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export LD_PRELOAD=$runtime
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:log_path=$reports/asan:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# The tests start Erlang/OTP as a peer; its programs inherit the preloaded runtime and
# keep some memory until they exit, which is theirs to keep.
# Node.js keeps a small record for every external value, freed when the value is
# collected: the externals that test/encode_walker.test.js makes through its fixture
# add-on may still be alive when that process exits, and their records with them.
suppressions="$reports/suppressions.txt"
printf 'leak:/usr/lib/erlang/\nleak:beam.smp\nleak:inet_gethost\nleak:erl_child_setup\nleak:/externals.node\n' > "$suppressions"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
export ETFCODEC_NATIVE=$PWD/$BUILD/etfcodec.node

status=0
node --test "${files[@]}" || status=$?

# Reports go to files, one per process, so that none is lost in a test's captured output.
if compgen -G "$reports/*san.[0-9]*" >/dev/null; then
  echo "asan-node: sanitizer reports:" >&2
  cat "$reports"/*san.[0-9]* >&2
  status=1
fi
[ $status -eq 0 ] && echo "asan-node: the suite ran clean under ASan, UBSan and LSan"
exit $status
