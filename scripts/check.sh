#!/usr/bin/env bash
# Sanitizer gates, each in its own build folder (run before a change to C++ lands):
#   scripts/check.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build of everything
#                               (build-asan/), then the whole suite
#   scripts/check.sh tsan       ThreadSanitizer build of the parts that do not embed V8 (logger,
#                               MQ clients, manager client, pipeline, API client; build-tsan/),
#                               then their tests
# V8 comes prebuilt from Debian's libnode and is not instrumented: ASan still checks every
# allocation our code makes, and the leak report leaves out what libnode allocates (see
# tests/sanitizer/lsan.supp). TSan cannot see inside an uninstrumented V8, so V8 stays out of it.
# Servers are started as for scripts/test.sh unless SVC_DIR points at running ones.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
mode=${1:-}
case "$mode" in
  sanitize) dir=build-asan; flags=(-DSANITIZE=address,undefined) ;;
  tsan) dir=build-tsan; flags=(-DSANITIZE=thread -DTCD_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/check.sh sanitize|tsan" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
if [ -z "${SVC_DIR:-}" ] || [ ! -s "$SVC_DIR/env" ]; then
  export SVC_DIR=/tmp/tcd-check-$$
  trap 'bash scripts/services.sh stop' EXIT
  bash scripts/services.sh start
fi
. "$SVC_DIR/env"

export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "${launcher[@]}"

# halt_on_error keeps a finding from scrolling past; V8 reserves large address ranges, which
# ASan must be allowed to map.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_odr_violation=0:allocator_may_return_null=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizer/tsan.supp}

if [ "$mode" = sanitize ]; then
  cmake --build "$dir" -j2
  ctest --test-dir "$dir" -j2 --output-on-failure --timeout 600
else
  # Test programs whose code never enters V8. mq_kafka_test is left out: librdkafka starts its
  # threads with C11 thrd_create, which glibc runs without going through the pthread_create that
  # TSan intercepts, so TSan has no state for them and crashes on their first allocation (inside
  # getaddrinfo, before any of our code runs). A crash is not a report, so no suppression helps;
  # the Kafka client runs under ASan instead (scripts/check.sh sanitize).
  targets=(common_test log_test framework_api_test model_test mqtt_test mq_kafka_pattern_test
           mq_rabbit_config_test mq_rabbit_test pipeline_test pipeline_mqtt_test
           apiclient_test apiclient_integration_test)
  cmake --build "$dir" -j2 --target "${targets[@]}"
  # Each program runs whole (its cases share no state with other programs' cases).
  failed=()
  for t in "${targets[@]}"; do
    echo "== $t"
    timeout 900 "$dir/tests/$t" --gtest_brief=1 || failed+=("$t")
  done
  if [ ${#failed[@]} -gt 0 ]; then echo "failed: ${failed[*]}" >&2; exit 1; fi
  echo "programs: ${#targets[@]} passed, 0 failed"
fi
