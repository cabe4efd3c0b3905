#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole program, then the core under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen

echo "== build and test: program"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j 2 --timeout 600

echo "== build and test: core under AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DBORVEL_CORE_ONLY=ON -DBORVEL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j 2 --timeout 900 -L core

echo "== build and test: core under ThreadSanitizer"
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DBORVEL_CORE_ONLY=ON -DBORVEL_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 900 -L core

if [[ -f fuzz/CMakeLists.txt ]]; then
  echo "== fuzz: bounded runs from the kept corpus"
  CC=clang-14 CXX=clang++-14 bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBORVEL_CORE_ONLY=ON -DBORVEL_FUZZ=ON
  ctest --test-dir build-fuzz --output-on-failure -L fuzz
fi
