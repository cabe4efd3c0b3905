#!/usr/bin/env bash
# Builds and runs the session layer's benchmark: 1 GiB pushed into a connection session (beside socat doing the
# same) and the CPU cost of 1,000 idle connections.
#   bash bench/net/run.sh [bench options]     (BORVEL_BENCH_BUILD picks the build folder, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v socat >/dev/null || bash scripts/setup.sh
dir=${BORVEL_BENCH_BUILD:-build-bench}
cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target bench_net -j 2 >/dev/null
exec "$dir/bench/net/bench_net" "$@"
