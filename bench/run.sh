#!/usr/bin/env bash
# make bench: our driver against libmodbus, pymodbus and a floor client (one
# send, one blocking receive per transaction) on the same neutral server, in
# one run: drvIO and drvhost poll throughput, system calls per transaction,
# instructions per in-memory read, polling 10 000 tags (cycle time against
# the floor, instructions per tag) and peak memory polling 100 000 tags; then
# TLS (bench/tls.sh), Modbus RTU on a paced serial line (bench/serial.sh), as
# root, a link delayed 20 ms each way (bench/delayed.sh), the plant gateway
# with 200 devices on MQTT (bench/gateway.sh), and the gateway beside Node-RED
# doing the same work, with 1000 devices alone on request (bench/gateway_peer.sh).
# Each section is a function; the list at the end runs them in order.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
SECONDS_EACH=${BENCH_SECONDS:-3}
ROUNDS=${BENCH_ROUNDS:-5}
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus drvhost bench_drvio bench_server bench_libmodbus \
  bench_floor bench_inmemory >/dev/null || exit 1
PLUGIN=$BUILD/libvarnelmodbus.so
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SCRATCH=$(mktemp -d /tmp/bench.XXXXXX)
"$BUILD/bench_server" "$PORT" >/dev/null &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null; rm -rf "$SCRATCH"' EXIT
sleep 0.5

tps() { # "transactions=N seconds=S" -> N/S
  awk -F'[= ]' '{ if ($4 > 0) printf "%.0f", $2 / $4; else print 0 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

quartiles() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { k = int((NR + 3) / 4); printf "%s-%s", v[k], v[NR + 1 - k] }'; }

drvhost() { # drvhost ARGS... against the bench server, Modbus TCP; PIN: a command prefix (taskset)
  ${PIN:-} "$BUILD/drvhost" -s IO.Type=Ethernet -s IO.Ethernet.MainIP=127.0.0.1 -s IO.Ethernet.MainPort="$PORT" \
    -s VarnelModbus.ModbusMode=2 -s VarnelModbus.Olderaddr=0 "$@"
}

poll_seconds() { # TAGFILE CYCLES -> the loop time of drvhost poll's summary line
  drvhost poll "$1" --cycles "$2" --period 0 --quiet 2>&1 >/dev/null |
    awk '/^poll:/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "seconds") print kv[2] } }'
}

throughput_drvio() {
  echo "== drvIO throughput over Modbus TCP on loopback (${SECONDS_EACH}s each, medians of 3 alternating runs, same libmodbus-based server)"
  printf "%-10s %12s %12s %12s %10s %10s\n" "registers" "ours tx/s" "libmodbus" "pymodbus" "vs libmb" "vs pymb"
  for qty in 1 125; do
    o=(); l=()
    for round in 1 2 3; do
      o+=("$("$BUILD/bench_drvio" "$PLUGIN" "$PORT" "$qty" "$SECONDS_EACH" | tps)")
      l+=("$("$BUILD/bench_libmodbus" "$PORT" "$qty" "$SECONDS_EACH" | tps)")
    done
    ours=$(median "${o[@]}")
    lib=$(median "${l[@]}")
    py=0
    if /usr/bin/python3 -c 'import pymodbus' 2>/dev/null; then
      py=$(/usr/bin/python3 bench/pymodbus_client.py "$PORT" "$qty" "$SECONDS_EACH" 2>/dev/null | tps)
    fi
    printf "%-10s %12s %12s %12s %10s %10s\n" "$qty" "$ours" "$lib" "${py:-0}" "$(ratio "$ours" "$lib")" "$(ratio "$ours" "$py")"
  done
}

# The CPU with the most idle time over half a second.
idlest_cpu() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat); sleep 0.5; after=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$before") <(echo "$after") |
    awk '{ k = NF / 2; print ($(k + 5) + $(k + 6)) - ($5 + $6), substr($1, 4) }' | sort -rn | awk 'NR == 1 { print $2 }'
}

# drvhost poll of one tag, timed by its own summary line, beside libmodbus's
# client and the floor. In each round every client makes the same number of
# transactions (about POLL_SECONDS of libmodbus's), in an order that rotates
# from round to round; the ratios are taken within each round, between runs
# adjacent in time, and their medians reported beside the medians of the rates.
# Each size runs twice: pinned, with server and clients on the CPU that was
# idlest when the section began (each transaction then costs both sides' CPU
# time, without a wake-up on another virtual CPU, whose cost varies on a
# shared VM), and free, where the scheduler places them. BENCH_PIN=none runs
# the free rows only.
FLOOR125=0
POLL_ROUNDS=${BENCH_POLL_ROUNDS:-15}
POLL_SECONDS=${BENCH_POLL_SECONDS:-1}
poll_rows() { # QTY MODE (pinned|free) -> one row of the table, one of the spreads
  local qty=$1 mode=$2 pin=() cpu="" affinity="" tags n round client rate order
  if [ "$mode" = pinned ]; then
    cpu=$(idlest_cpu)
    pin=(taskset -c "$cpu")
    affinity=$(taskset -pc "$SERVER" | awk '{ print $NF }')
    taskset -pc "$cpu" "$SERVER" >/dev/null
  fi
  local orders=("floor lib poll" "lib poll floor" "poll floor lib")
  tags=$SCRATCH/one-$qty.tags
  if [ "$qty" = 1 ]; then echo "t,1,6,0,0" > "$tags"; else echo "t,1,6,0,0,$qty" > "$tags"; fi
  # The count of a round: what libmodbus's client does in POLL_SECONDS (also a warm-up).
  n=$("${pin[@]}" "$BUILD/bench_libmodbus" "$PORT" "$qty" "$POLL_SECONDS" | awk -F'[= ]' '{ print $2 }')
  [ "${n:-0}" -lt 1000 ] && n=1000
  local p=() l=() f=() vl=() vf=() fl=()
  for round in $(seq "$POLL_ROUNDS"); do
    order=${orders[$(( (round - 1) % 3 ))]}
    local -A r=()
    for client in $order; do
      case $client in
      floor) rate=$("${pin[@]}" "$BUILD/bench_floor" "$PORT" "$qty" 100 "$n" | tps) ;;
      lib) rate=$("${pin[@]}" "$BUILD/bench_libmodbus" "$PORT" "$qty" 100 "$n" | tps) ;;
      poll)
        rate=$(PIN="${pin[*]}" poll_seconds "$tags" "$n" |
          awk -v n="$n" '{ if ($1 > 0) printf "%.0f", n / $1; else print 0 }') ;;
      esac
      r[$client]=$rate
    done
    p+=("${r[poll]}"); l+=("${r[lib]}"); f+=("${r[floor]}")
    vl+=("$(ratio "${r[poll]}" "${r[lib]}")"); vf+=("$(ratio "${r[poll]}" "${r[floor]}")")
    fl+=("$(ratio "${r[floor]}" "${r[lib]}")")
  done
  if [ -n "$cpu" ]; then taskset -pc "$affinity" "$SERVER" >/dev/null; fi
  local floor label
  floor=$(median "${f[@]}")
  [ "$qty" = 125 ] && [ "$mode" = free ] && FLOOR125=$floor
  label=$mode; [ -n "$cpu" ] && label="cpu $cpu"
  ROWS+=("$(printf "%-10s %-8s %12s %12s %12s %10s %10s %10s" "$qty" "$label" "$(median "${p[@]}")" \
    "$(median "${l[@]}")" "$floor" "$(median "${vl[@]}")" "$(median "${vf[@]}")" "$(median "${fl[@]}")")")
  SPREADS+=("$(printf "%-10s %-8s %s   %s   %s" "$qty" "$label" "$(quartiles "${vl[@]}")" "$(quartiles "${vf[@]}")" \
    "$(quartiles "${fl[@]}")")")
}

throughput_poll() {
  local modes=(pinned free) qty mode
  if [ "${BENCH_PIN:-same}" = none ] || ! command -v taskset >/dev/null; then modes=(free); fi
  ROWS=(); SPREADS=()
  echo "== drvhost poll of one tag over Modbus TCP on loopback ($POLL_ROUNDS rounds of about ${POLL_SECONDS}s per client, order rotated; ratios within each round, medians; pinned: server and clients on one CPU, free: unpinned)"
  for qty in 1 125; do
    for mode in "${modes[@]}"; do poll_rows "$qty" "$mode"; done
  done
  printf "%-10s %-8s %12s %12s %12s %10s %10s %10s\n" "registers" "placed" "poll tx/s" "libmodbus" "floor" "vs libmb" \
    "vs floor" "floor/lib"
  printf "%s\n" "${ROWS[@]}"
  echo "middle half of the per-round ratios (vs libmb, vs floor, floor/lib):"
  printf "%s\n" "${SPREADS[@]}"
}

syscalls() {
  echo "== system calls per one-register transaction (strace -c, difference of 3000 and 1000 reads)"
  calls() { # command... -> total syscalls
    strace -f -c -o "$SCRATCH/strace" "$@" >/dev/null 2>&1
    awk '$NF == "total" { print $4; exit }' "$SCRATCH/strace"
  }
  if command -v strace >/dev/null; then
    o1=$(calls "$BUILD/bench_drvio" "$PLUGIN" "$PORT" 1 100 1000); o3=$(calls "$BUILD/bench_drvio" "$PLUGIN" "$PORT" 1 100 3000)
    l1=$(calls "$BUILD/bench_libmodbus" "$PORT" 1 100 1000); l3=$(calls "$BUILD/bench_libmodbus" "$PORT" 1 100 3000)
    f1=$(calls "$BUILD/bench_floor" "$PORT" 1 100 1000); f3=$(calls "$BUILD/bench_floor" "$PORT" 1 100 3000)
    awk -v a="$o1" -v b="$o3" -v c="$l1" -v d="$l3" -v e="$f1" -v f="$f3" \
      'BEGIN { printf "ours %.2f   libmodbus %.2f   floor %.2f\n", (b - a) / 2000, (d - c) / 2000, (f - e) / 2000 }'
  else
    echo "strace not installed"
  fi
}

ir() { # command... -> instructions (callgrind)
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ { print $NF }'
}

instructions_inmemory() {
  echo "== instructions per drvIO one-register read, in-memory link (callgrind, difference of 2000 and 1000 reads)"
  if ! command -v valgrind >/dev/null; then echo "valgrind not installed"; return; fi
  a=$(ir "$BUILD/bench_inmemory" 1000); b=$(ir "$BUILD/bench_inmemory" 2000)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "log off: %.0f instructions per read\n", (b - a) / 1000 }'
  a=$(ir "$BUILD/bench_inmemory" 1000 "$SCRATCH/log"); b=$(ir "$BUILD/bench_inmemory" 2000 "$SCRATCH/log")
  awk -v a="$a" -v b="$b" 'BEGIN { printf "log on:  %.0f instructions per read\n", (b - a) / 1000 }'
}

TAGS10K=$SCRATCH/tags-10000
poll_10000() {
  echo "== polling 10000 holding registers (3 cycles, back to back)"
  awk 'BEGIN { for (i = 0; i < 10000; i++) printf "t%d,1,6,0,%d\n", i, i }' > "$TAGS10K"
  for mode in merge no-merge; do
    flag=""; [ $mode = no-merge ] && flag="--no-merge"
    line=$(drvhost poll "$TAGS10K" --cycles 3 --period 0 --quiet $flag 2>&1 >/dev/null | grep '^poll:')
    echo "$mode: $line" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } printf "%-9s requests/cycle %d  cycle time %.1f ms\n", $1, v["requests"] / v["cycles"], 1000 * v["seconds"] / v["cycles"] }'
  done
  # A cycle as the difference of 21 and 1 cycles (the first one waits for the
  # connection), against 80 transactions of 125 registers at the floor's rate.
  c=(); f=()
  for round in $(seq "$ROUNDS"); do
    f+=("$("$BUILD/bench_floor" "$PORT" 125 1 | tps)")
    a=$(poll_seconds "$TAGS10K" 1); b=$(poll_seconds "$TAGS10K" 21)
    c+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", 1000 * (b - a) / 20 }')")
  done
  cycle=$(median "${c[@]}"); floor=$(median "${f[@]}")
  floorMs=$(awk -v t="$floor" 'BEGIN { if (t > 0) printf "%.3f", 1000 * 80 / t; else print 0 }')
  printf "merged cycle %.2f ms   floor of its 80 requests %.2f ms   ratio %s (medians of %s rounds)\n" \
    "$cycle" "$floorMs" "$(ratio "$cycle" "$floorMs")" "$ROUNDS"
  if command -v valgrind >/dev/null; then
    a=$(ir "$BUILD/drvhost" -s IO.Type=Ethernet -s IO.Ethernet.MainIP=127.0.0.1 -s IO.Ethernet.MainPort="$PORT" \
        -s VarnelModbus.ModbusMode=2 -s VarnelModbus.Olderaddr=0 poll "$TAGS10K" --cycles 2 --period 0 --quiet)
    b=$(ir "$BUILD/drvhost" -s IO.Type=Ethernet -s IO.Ethernet.MainIP=127.0.0.1 -s IO.Ethernet.MainPort="$PORT" \
        -s VarnelModbus.ModbusMode=2 -s VarnelModbus.Olderaddr=0 poll "$TAGS10K" --cycles 4 --period 0 --quiet)
    awk -v a="$a" -v b="$b" 'BEGIN { printf "instructions per tag and cycle: %.0f (callgrind, difference of 4 and 2 cycles)\n", (b - a) / 20000 }'
  fi
}

memory_100000() {
  echo "== peak memory of drvhost polling 100000 holding registers (10 slaves, 3 cycles)"
  awk 'BEGIN { for (i = 0; i < 100000; i++) printf "t%d,%d,6,0,%d\n", i, 1 + int(i / 10000), i % 10000 }' > "$SCRATCH/tags-100000"
  echo "t,1,6,0,0" > "$SCRATCH/tags-1"
  peak() { # TAGFILE -> peak resident KB
    /usr/bin/time -f "%M" -o "$SCRATCH/time" "$BUILD/drvhost" -s IO.Type=Ethernet -s IO.Ethernet.MainIP=127.0.0.1 \
      -s IO.Ethernet.MainPort="$PORT" -s VarnelModbus.ModbusMode=2 -s VarnelModbus.Olderaddr=0 \
      poll "$1" --cycles 3 --period 0 --quiet >/dev/null 2>&1
    tail -1 "$SCRATCH/time"
  }
  if [ ! -x /usr/bin/time ]; then echo "/usr/bin/time not installed"; return; fi
  one=$(peak "$SCRATCH/tags-1"); many=$(peak "$SCRATCH/tags-100000")
  awk -v a="$one" -v b="$many" 'BEGIN { printf "one tag %d KB   100000 tags %d KB   %.0f bytes per tag above start-up\n", a, b, (b - a) * 1024 / 100000 }'
}

tls() { bench/tls.sh "$BUILD"; }
serial() { bench/serial.sh "$BUILD"; }
delayed() { bench/delayed.sh "$BUILD"; }
gateway() { bench/gateway.sh "$BUILD"; }
gateway_peer() { bench/gateway_peer.sh "$BUILD"; }

# BENCH_SECTIONS picks sections by name, e.g. "throughput_poll tls"; all by default.
for section in ${BENCH_SECTIONS:-throughput_drvio throughput_poll syscalls instructions_inmemory poll_10000 memory_100000 tls serial delayed gateway gateway_peer}; do
  "$section"
done
