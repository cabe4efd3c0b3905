#!/usr/bin/env bash
# The transfer benchmark's 1 GiB case with borvel-cli on both ends: `borvel-cli send` to `borvel-cli receive`
# over loopback, beside socat carrying the same file; wall time (start of the send to the file complete on the
# receiving side) and CPU time (user + system of both ends), and the ratios against socat. socat uses 1 MiB
# blocks (-b 1048576), as the other benchmarks do: with its 8 KiB default it is much slower on loopback.
#   bash bench/cli/run.sh        (BORVEL_BENCH_BUILD: build folder, default build-bench;
#                                 BORVEL_BENCH_BYTES: file size, default 1 GiB; BORVEL_BENCH_ROUNDS: default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v socat >/dev/null && [[ -x /usr/bin/time ]] || bash scripts/setup.sh
dir=${BORVEL_BENCH_BUILD:-build-bench}
bytes=${BORVEL_BENCH_BYTES:-1073741824}
rounds=${BORVEL_BENCH_ROUNDS:-3}
cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target borvel-cli -j 2 >/dev/null
cli=$(realpath "$dir/borvel-cli")

work=$(mktemp -d)
receiver=
cleanup() {
  if [[ -n $receiver ]]; then
    kill $(pgrep -P "$receiver") "$receiver" 2>/dev/null || true
    wait "$receiver" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cpu_of() { awk '{ print $1 + $2 }' "$1"; }  # a /usr/bin/time -f '%U %S' file
wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < deadline)) || { echo "bench: gave up waiting for: $*" >&2; exit 1; }; sleep 0.01; done
}
listening() { ss -ltn "sport = :$1" | grep -q LISTEN; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "bench: making a file of $bytes bytes"
head -c "$bytes" /dev/urandom >"$work/source.bin"

socat_round() {
  local port; port=$(free_port)
  rm -f "$work/socat.out"
  /usr/bin/time -f '%U %S' -o "$work/socat-recv.time" \
    socat -b 1048576 -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "OPEN:$work/socat.out,creat,trunc" &
  receiver=$!
  wait_for 10 listening "$port"
  local start; start=$(now)
  /usr/bin/time -f '%U %S' -o "$work/socat-send.time" socat -b 1048576 -u "OPEN:$work/source.bin" "TCP:127.0.0.1:$port"
  wait "$receiver"; receiver=
  local end; end=$(now)
  [[ $(stat -c %s "$work/socat.out") == "$bytes" ]] || { echo "bench: socat carried a short file" >&2; exit 1; }
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') \
$(awk -v a="$(cpu_of "$work/socat-send.time")" -v b="$(cpu_of "$work/socat-recv.time")" 'BEGIN { print a + b }')"
}

borvel_round() {
  rm -rf "$work/in" "$work/receive.out"
  (cd "$work" && exec /usr/bin/time -f '%U %S' -o "$work/cli-recv.time" \
    "$cli" receive --port 0 --dir "$work/in" >"$work/receive.out") &
  receiver=$!
  wait_for 10 grep -q 'listening on port' "$work/receive.out"
  local port; port=$(grep -o 'listening on port [0-9]*' "$work/receive.out" | grep -o '[0-9]*$')
  local start; start=$(now)
  /usr/bin/time -f '%U %S' -o "$work/cli-send.time" "$cli" send --quiet "127.0.0.1:$port" -- "$work/source.bin"
  local end; end=$(now)
  kill -INT $(pgrep -P "$receiver")  # /usr/bin/time ignores Ctrl+C: borvel-cli itself is stopped
  wait "$receiver"; receiver=
  [[ $(stat -c %s "$work/in/source.bin") == "$bytes" ]] || { echo "bench: borvel-cli carried a short file" >&2; exit 1; }
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') \
$(awk -v a="$(cpu_of "$work/cli-send.time")" -v b="$(cpu_of "$work/cli-recv.time")" 'BEGIN { print a + b }')"
}

: >"$work/socat.results"; : >"$work/cli.results"
for ((round = 1; round <= rounds; round++)); do
  s=$(socat_round); b=$(borvel_round)
  echo "round $round: socat wall/cpu $s s   borvel-cli wall/cpu $b s"
  echo "$s" >>"$work/socat.results"; echo "$b" >>"$work/cli.results"
done

socat_wall=$(cut -d' ' -f1 "$work/socat.results" | median); socat_cpu=$(cut -d' ' -f2 "$work/socat.results" | median)
cli_wall=$(cut -d' ' -f1 "$work/cli.results" | median); cli_cpu=$(cut -d' ' -f2 "$work/cli.results" | median)
awk -v bytes="$bytes" -v rounds="$rounds" -v sw="$socat_wall" -v sc="$socat_cpu" -v bw="$cli_wall" -v bc="$cli_cpu" 'BEGIN {
  printf "%.2f GiB over loopback, median of %d rounds\n", bytes / 1073741824, rounds
  printf "  socat       wall %7.2f s  cpu %7.2f s  %8.1f MB/s\n", sw, sc, bytes / 1048576 / sw
  printf "  borvel-cli  wall %7.2f s  cpu %7.2f s  %8.1f MB/s\n", bw, bc, bytes / 1048576 / bw
  printf "  ratio borvel-cli / socat: wall %.2fx, cpu %.2fx\n", bw / sw, bc / sc
}'
