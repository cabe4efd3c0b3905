#!/usr/bin/env bash
# Builds and runs the transfer engine's benchmark: 1 GiB end to end over loopback beside socat, eight transfers of
# 128 MiB at once, and the receiving side's peak memory. Files go to /dev/shm unless --dir says otherwise.
#   bash bench/transfer/run.sh [bench options]     (BORVEL_BENCH_BUILD picks the build folder, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v socat >/dev/null || bash scripts/setup.sh
dir=${BORVEL_BENCH_BUILD:-build-bench}
cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target bench_transfer -j 2 >/dev/null
exec "$dir/bench/transfer/bench_transfer" "$@"
