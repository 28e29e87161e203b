#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer for a while: scripts/fuzz.sh TARGET SECONDS
#   TARGET is a folder name under tests/fuzz/corpus (model, json_reader, ...).
# Builds build-fuzz with clang (-DFUZZ=ON), installing clang and its runtime libraries if
# missing, and fuzzes a copy of the committed corpus. New interesting inputs stay in
# build-fuzz/work/TARGET/corpus (copy the useful ones into the committed corpus by hand);
# crashes, leaks and time-outs are written to build-fuzz/work/TARGET/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS   (targets: $(ls tests/fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi
TARGET=$1
SECONDS_TO_RUN=$2
if [ ! -d "tests/fuzz/corpus/$TARGET" ]; then
  echo "no corpus folder tests/fuzz/corpus/$TARGET" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "[fuzz] installing clang and libclang-rt-14-dev" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

BUILD="$ROOT/build-fuzz"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTCD_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
fi
cmake --build "$BUILD" -j2 --target "fuzz_$TARGET"

WORK="$BUILD/work/$TARGET"
mkdir -p "$WORK/corpus" "$WORK/artifacts"
cp -n "tests/fuzz/corpus/$TARGET"/* "$WORK/corpus/" 2>/dev/null || true

# libnode is not instrumented: V8 keeps its own SIGSEGV handler, and its process-wide state
# (reachable, but not freed at exit) would read as leaks in the script target.
if [ "$TARGET" = script ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:handle_segv=0}"
else
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$WORK"
exec nice -n 10 "$BUILD/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -timeout=10 \
  -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$WORK/artifacts/" "$WORK/corpus"
