#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UBSan into
# build-asan-tests/ (scripts/build_sanitized.sh --tests), and runs every test there. Exits non-zero
# when a test fails or a sanitizer reports a fault, also in a run of the executable that a test
# made and whose failure the test expected.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build_sanitized.sh --tests
# Each process writes its reports into a file of its own here, so that none is lost in the output
# of a test that passed all the same.
reports=$PWD/build-asan-tests/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Leaks in others' libraries that the program cannot free: scripts/lsan.supp says which and why.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The window's photograph under Xvfb cannot be taken in time in such a build (the test says why).
export TAVREL_SANITIZED=1
status=0
ctest --test-dir build-asan-tests --output-on-failure -j "$(nproc)" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "The sanitizers reported faults:"
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  status=1
fi
exit "$status"
