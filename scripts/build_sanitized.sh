#!/usr/bin/env bash
# Configures and builds tavrel with AddressSanitizer and UBSan into build-asan/, for the corruption
# fuzzer (bench/fuzz_repair.py). Tests are left out: the fuzzer drives the executable alone.
set -euo pipefail
cd "$(dirname "$0")/.."
# No recovering from undefined behaviour: the first report ends the run, so the fuzzer sees it.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The C flags reach whatever C sources the project compiles (an engine library built from source);
# --no-warn-unused-cli keeps quiet while it compiles none.
cmake -S . -B build-asan -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" > /dev/null
cmake --build build-asan -j "$(nproc)"
