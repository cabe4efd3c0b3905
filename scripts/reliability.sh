#!/usr/bin/env bash
# Runs the reliability suite (load, faults, soak, the window program under load) and, when build-fuzz holds the
# fuzz targets, a bounded fuzz run of each; then writes the figures into docs/reliability.md.
#
#   bash scripts/reliability.sh            build folder build-rel, 30 s per fuzz target
#   BORVEL_RELIABILITY_BUILD=DIR RELIABILITY_FUZZ_SECONDS=N bash scripts/reliability.sh
#
# Exits 1 when a test failed (the report is still written, and says so).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BORVEL_RELIABILITY_BUILD:-build-rel}
fuzz_seconds=${RELIABILITY_FUZZ_SECONDS:-30}
report=docs/reliability.md

bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen

echo "== build: $build"
cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
cmake --build "$build" -j "$(nproc)" --target borvel-cli reliability_load_test reliability_fault_test \
  reliability_soak_test reliability_window_test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
figures=$work/figures
: >"$figures"

echo "== reliability tests"
started=$(date +%s)
status=0
BORVEL_RELIABILITY_FIGURES=$figures ctest --test-dir "$build" -L reliability --output-on-failure --timeout 600 \
  2>&1 | tee "$work/ctest.log" || status=1
grep -q '100% tests passed' "$work/ctest.log" || status=1
seconds=$(($(date +%s) - started))
summary=$(grep -E 'tests passed|tests failed out of' "$work/ctest.log" | tail -n 1 || true)

# Fuzz: the executed-unit counts of a bounded run of each target, from the kept corpus.
fuzz_rows=""
fuzz_total=0
for pair in fuzz_transfer_header:header fuzz_receiving:receiving; do
  target=${pair%%:*} corpus=${pair#*:}
  if [[ -x build-fuzz/fuzz/$target ]]; then
    echo "== fuzz: $target for $fuzz_seconds s"
    if out=$(bash fuzz/run-fuzz.sh "build-fuzz/fuzz/$target" "fuzz/corpus/$corpus" "$fuzz_seconds" 2>&1); then
      runs=$(printf '%s\n' "$out" | sed -n 's/.*stat::number_of_executed_units: *\([0-9]*\).*/\1/p' | tail -n 1)
      runs=${runs:-0}
      fuzz_rows+="| \`$target\` | $fuzz_seconds s | $runs | none |"$'\n'
      fuzz_total=$((fuzz_total + runs))
    else
      printf '%s\n' "$out" | tail -n 20
      fuzz_rows+="| \`$target\` | $fuzz_seconds s | — | **failed** (see the run's output) |"$'\n'
      status=1
    fi
  fi
done

# Figures: lines "Suite.Test key value" written by the tests.
sum() { awk -v k="$1" '$2 == k { s += $3 } END { print s + 0 }' "$figures"; }
figure() { awk -v t="$1" -v k="$2" '$1 == t && $2 == k { v = $3 } END { print (v == "" ? "—" : v) }' "$figures"; }
notes() { awk -v k="$1" '$2 == k { $2 = ""; t = $1; $1 = ""; sub(/^ +/, ""); print "- " $0 " (" t ")" }' "$figures"; }

transfers=$(sum transfers_completed)
faults=$(sum faults_survived)
inputs=$(sum inputs_tried)
dropped=$(sum connections_dropped)
held_engine=$(figure Load.AThousandIdleConnectionsStillLetATransferThrough connections_held)
held_window=$(figure Window.AnswersWithAThousandIdleConnectionsHeld connections_held)
close_ms=$(figure Window.AnswersWithAThousandIdleConnectionsHeld close_ms)
skipped=$(notes skipped)
if ((status == 0)); then
  lost="nothing: every completed transfer was compared byte for byte with its source, every partial file was a \
prefix of its source, no file was overwritten, and nothing appeared outside the download folder."
else
  lost="not established: a test failed (see the ctest output of the run)."
fi

growth_row() {  # test, label, whether the heap was measured
  local t=$1 label=$2
  local heap="—"
  [[ $3 == heap ]] && heap="$(figure "$t" heap_kb_before) → $(figure "$t" heap_kb_after) KB"
  echo "| $label | $(figure "$t" threads_before) → $(figure "$t" threads_after) \
| $(figure "$t" descriptors_before) → $(figure "$t" descriptors_after) \
| $(figure "$t" resident_kb_before) → $(figure "$t" resident_kb_after) KB | $heap |"
}

mkdir -p docs
{
  echo "# Reliability"
  echo
  echo "Written by \`scripts/reliability.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit" \
    "\`$(git rev-parse --short HEAD 2>/dev/null || echo unknown)\`, on $(nproc) cores ($(uname -sr))."
  echo "The suite is \`tests/reliability/\` (\`ctest -L reliability\`): real sockets on loopback, real files, real"
  echo "\`borvel-cli\` and \`borvel\` processes, killed where the test says so. Suite: ${summary:-no result} in ${seconds} s."
  echo
  echo "## Summary"
  echo
  echo "| what | figure |"
  echo "|---|---|"
  echo "| idle connections held by one receiver while a transfer completed | $held_engine (engine), $held_window (window program, closed in $close_ms ms) |"
  echo "| connections opened and dropped | $dropped |"
  echo "| transfers completed and compared byte for byte | $transfers |"
  echo "| faults survived | $faults |"
  echo "| bad inputs tried | $inputs by hand, $fuzz_total by the fuzz targets |"
  echo "| lost | $lost |"
  echo
  echo "## Resources before and after"
  echo
  echo "Measured from \`/proc\` (threads, descriptors, VmRSS) and malloc's count of bytes in use, after a warm-up"
  echo "round and again at the end."
  echo
  echo "| run | threads | descriptors | resident | heap in use |"
  echo "|---|---|---|---|---|"
  growth_row Load.ConnectionsOpenedAndDroppedLeaveNothingBehind \
    "$(sum connections_measured) connections opened and dropped (engine), after $((dropped - $(sum connections_measured))) more to warm up" heap
  growth_row Soak.TwoHundredTransfersInARowInOneProcess "200 transfers in a row, both engines in one process, after 20 to warm up" heap
  growth_row Soak.TwoHundredTransfersInARowBetweenTwoProcesses "200 transfers in a row between two borvel-cli (the receiver), after 20 to warm up" no
  echo
  echo "## Faults survived"
  echo
  echo "Each ended with a red row (not a green one), the bytes stored so far kept, and the next transfer completed."
  echo
  notes fault
  echo
  echo "## Bad input tried by hand"
  echo
  echo "Each ended with a red row, or no row when the header was never complete; the receiver stored only"
  echo "what it accepted, only inside its folder, and took the next transfer. The fuzz targets below try the"
  echo "same conversation with generated input."
  echo
  notes input
  echo
  echo "## Fuzzing"
  echo
  if [[ -n $fuzz_rows ]]; then
    echo "| target | time | inputs tried | crashes, leaks, writes outside the folder |"
    echo "|---|---|---|---|"
    printf '%s' "$fuzz_rows"
  else
    echo "Not run: build-fuzz holds no fuzz targets (\`bash scripts/test.sh\` builds them)."
  fi
  if [[ -n $skipped ]]; then
    echo
    echo "## Not checked in this run"
    echo
    echo "$skipped"
  fi
} >"$report"

echo "== wrote $report"
exit "$status"
