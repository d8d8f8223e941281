#!/usr/bin/env bash
# Configures and builds Tavrel with AddressSanitizer and UBSan.
#   build_sanitized.sh          tavrel alone into build-asan/, for the corruption fuzzer
#                               (bench/fuzz_repair.py), which drives the executable by itself
#   build_sanitized.sh --tests  everything and the tests into build-asan-tests/, for
#                               scripts/test_sanitized.sh
# TAVREL_BUILD_JOBS=N builds with N jobs instead of one a core.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") folder=build-asan testing=OFF ;;
  --tests) folder=build-asan-tests testing=ON ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
# No recovering from undefined behaviour: the first report ends the run, so the fuzzer (or the
# test) sees it.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The C flags reach whatever C sources the project compiles (an engine library built from source);
# --no-warn-unused-cli keeps quiet while it compiles none.
cmake -S . -B "$folder" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING="$testing" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" > /dev/null
cmake --build "$folder" -j "${TAVREL_BUILD_JOBS:-$(nproc)}"
