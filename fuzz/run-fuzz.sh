#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, starting from the kept corpus (which it never writes to), and prints
# how many inputs it tried.
set -euo pipefail
target=$1 corpus=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" "$corpus" 2>"$work/log" || { tail -n 60 "$work/log"; exit 1; }
grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$work/log" | tail -n 2
