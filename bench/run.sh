#!/usr/bin/env bash
# make bench: throughput against libmodbus and pymodbus on the same neutral
# server, system calls per transaction, instructions per in-memory read, and
# polling 10 000 tags with and without merging.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
SECONDS_EACH=${BENCH_SECONDS:-3}
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus drvhost bench_drvio bench_server bench_libmodbus bench_inmemory >/dev/null || exit 1
PLUGIN=$BUILD/libvarnelmodbus.so
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BUILD/bench_server" "$PORT" >/dev/null &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null' EXIT
sleep 0.5

tps() { # "transactions=N seconds=S" -> N/S
  awk -F'[= ]' '{ if ($4 > 0) printf "%.0f", $2 / $4; else print 0 }'
}

median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

echo "== throughput over Modbus TCP on loopback (${SECONDS_EACH}s each, medians of 3 alternating runs, same libmodbus-based server)"
printf "%-10s %12s %12s %12s %10s %10s\n" "registers" "ours tx/s" "libmodbus" "pymodbus" "vs libmb" "vs pymb"
for qty in 1 125; do
  o=(); l=()
  for round in 1 2 3; do
    o+=("$("$BUILD/bench_drvio" "$PLUGIN" "$PORT" "$qty" "$SECONDS_EACH" | tps)")
    l+=("$("$BUILD/bench_libmodbus" "$PORT" "$qty" "$SECONDS_EACH" | tps)")
  done
  ours=$(median3 "${o[@]}")
  lib=$(median3 "${l[@]}")
  py=0
  if /usr/bin/python3 -c 'import pymodbus' 2>/dev/null; then
    py=$(/usr/bin/python3 bench/pymodbus_client.py "$PORT" "$qty" "$SECONDS_EACH" 2>/dev/null | tps)
  fi
  rl=$(awk -v a="$ours" -v b="$lib" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  rp=$(awk -v a="$ours" -v b="$py" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf "%-10s %12s %12s %12s %10s %10s\n" "$qty" "$ours" "$lib" "${py:-0}" "$rl" "$rp"
done

echo "== system calls per one-register transaction (strace -c, difference of 3000 and 1000 reads)"
calls() { # command... -> total syscalls
  strace -f -c -o /tmp/bench-strace.$$ "$@" >/dev/null 2>&1
  awk '$NF == "total" { print $4; exit }' /tmp/bench-strace.$$
}
if command -v strace >/dev/null; then
  o1=$(calls "$BUILD/bench_drvio" "$PLUGIN" "$PORT" 1 100 1000); o3=$(calls "$BUILD/bench_drvio" "$PLUGIN" "$PORT" 1 100 3000)
  l1=$(calls "$BUILD/bench_libmodbus" "$PORT" 1 100 1000); l3=$(calls "$BUILD/bench_libmodbus" "$PORT" 1 100 3000)
  awk -v a="$o1" -v b="$o3" -v c="$l1" -v d="$l3" 'BEGIN { printf "ours %.2f   libmodbus %.2f\n", (b - a) / 2000, (d - c) / 2000 }'
  rm -f /tmp/bench-strace.$$
else
  echo "strace not installed"
fi

echo "== instructions per drvIO one-register read, in-memory link (callgrind, difference of 2000 and 1000 reads)"
ir() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ { print $NF }'
}
if command -v valgrind >/dev/null; then
  a=$(ir "$BUILD/bench_inmemory" 1000); b=$(ir "$BUILD/bench_inmemory" 2000)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "log off: %.0f instructions per read\n", (b - a) / 1000 }'
  a=$(ir "$BUILD/bench_inmemory" 1000 /tmp/bench-log.$$); b=$(ir "$BUILD/bench_inmemory" 2000 /tmp/bench-log.$$)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "log on:  %.0f instructions per read\n", (b - a) / 1000 }'
  rm -f /tmp/bench-log.$$
fi

echo "== polling 10000 holding registers (3 cycles, back to back)"
TAGS=/tmp/bench-tags.$$
awk 'BEGIN { for (i = 0; i < 10000; i++) printf "t%d,1,6,0,%d\n", i, i }' > "$TAGS"
for mode in merge no-merge; do
  flag=""; [ $mode = no-merge ] && flag="--no-merge"
  line=$("$BUILD/drvhost" -s IO.Type=Ethernet -s IO.Ethernet.MainIP=127.0.0.1 -s IO.Ethernet.MainPort="$PORT" \
         -s VarnelModbus.ModbusMode=2 -s VarnelModbus.Olderaddr=0 poll "$TAGS" --cycles 3 --period 0 --quiet $flag 2>&1 >/dev/null | grep '^poll:')
  echo "$mode: $line" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } printf "%-9s requests/cycle %d  cycle time %.1f ms\n", $1, v["requests"] / v["cycles"], 1000 * v["seconds"] / v["cycles"] }'
done
rm -f "$TAGS"
bench/tls.sh "$BUILD"
