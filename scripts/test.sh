#!/usr/bin/env bash
# Sets up a fresh machine (packages, V8, JS libraries), starts the test servers on 127.0.0.1,
# builds once and runs every test. Servers started here are stopped on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export SVC_DIR=${SVC_DIR:-/tmp/tcd-services-$$}
trap 'bash scripts/services.sh stop' EXIT
bash scripts/services.sh start
. "$SVC_DIR/env"
# ccache keyed on paths relative to the checkout, so another clone of the same tree reuses objects
export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
cmake --build build -j2
ctest --test-dir build -j2 --output-on-failure --timeout 300
