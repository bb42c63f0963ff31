#!/usr/bin/env bash
# make bench, serial part: Modbus RTU on a line paced at its baud rate
# (tools/lineemu), mbsim as the slave. drvhost poll, libmodbus's RTU client and
# pymodbus's synchronous RTU client at 9600, 19200 and 115200 baud, reading 1,
# 10 and 125 registers; each run on a line of its own, whose log gives the
# requests per second (first request to last), the gaps before requests and
# the floor of a compliant master: the transaction's bytes x character time +
# one silent interval + the slave's turnaround as that run's line measured it.
# "short" is the share of gaps shorter than the silent interval.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
SECONDS_EACH=${BENCH_SERIAL_SECONDS:-2}
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus drvhost mbsim bench_libmodbus_rtu >/dev/null || exit 1
EMU=tools/lineemu/lineemu.py
. bench/common.sh
bench_scratch serial
if ! /usr/bin/python3 -c 'import pymodbus, serial' 2>/dev/null; then PYMODBUS=0; else PYMODBUS=1; fi

# run CLIENT BAUD QTY COUNT -> the stats line of that run's line
run() {
  local client=$1 baud=$2 qty=$3 count=$4 dir=$WORK/$1-$2-$3 emu slave
  mkdir -p "$dir"
  /usr/bin/python3 "$EMU" run --spin --master "$dir/m" --slave "$dir/s" --baud "$baud" --log "$dir/line" --max-seconds 600 \
    >/dev/null &
  emu=$!
  for _ in $(seq 100); do [ -e "$dir/s" ] && [ -e "$dir/m" ] && break; sleep 0.02; done
  "$BUILD/mbsim" --serial "$dir/s" --baud "$baud" --max-seconds 600 >/dev/null 2>&1 &
  slave=$!
  PIDS=("$emu" "$slave")
  sleep 0.2
  case $client in
  drvhost)
    if [ "$qty" = 1 ]; then echo "t,1,6,0,0" >"$dir/tags"; else echo "t,1,6,0,0,$qty" >"$dir/tags"; fi
    "$BUILD/drvhost" --target "rtu://$dir/m?baud=$baud" -s VarnelModbus.Olderaddr=0 poll "$dir/tags" \
      --cycles "$count" --period 0 --quiet >/dev/null 2>&1 ;;
  libmodbus) "$BUILD/bench_libmodbus_rtu" "$dir/m" "$baud" "$qty" "$count" >/dev/null 2>&1 ;;
  pymodbus) /usr/bin/python3 bench/pymodbus_rtu_client.py "$dir/m" "$baud" "$qty" "$count" >/dev/null 2>&1 ;;
  esac
  local rc=$?
  kill "$slave"; wait "$slave" 2>/dev/null
  kill "$emu"; wait "$emu" 2>/dev/null
  PIDS=()
  if [ $rc != 0 ]; then echo "failed=1"; return; fi
  /usr/bin/python3 "$EMU" stats "$dir/line" --baud "$baud"
  rm -rf "$dir"
}

field() { # NAME STATSLINE -> value
  echo "$2" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'
}

echo "== Modbus RTU over the paced line emulator (mbsim slave, about ${SECONDS_EACH}s per run; tx/s on the line, ratio to the compliant floor, share of gaps shorter than the silent interval)"
printf "%-7s %-5s %9s | %9s %6s %6s | %9s %6s %6s | %9s %6s %6s\n" "baud" "regs" "floor" \
  "drvhost" "ratio" "short" "libmodbus" "ratio" "short" "pymodbus" "ratio" "short"
for baud in 9600 19200 115200; do
  for qty in 1 10 125; do
    # Transactions for about SECONDS_EACH at the floor's pace (10-bit characters).
    count=$(awk -v b="$baud" -v q="$qty" -v s="$SECONDS_EACH" 'BEGIN {
      c = 10 / b; iv = (b > 19200) ? 0.00175 : 3.5 * c; n = int(s / ((13 + 2 * q) * c + iv + 0.0002)); print (n < 20) ? 20 : n }')
    line="$baud $qty"
    floor=""
    cells=()
    for client in drvhost libmodbus pymodbus; do
      if [ "$client" = pymodbus ] && [ "$PYMODBUS" = 0 ]; then cells+=("$(printf "%9s %6s %6s" "-" "-" "-")"); continue; fi
      s=$(run "$client" "$baud" "$qty" "$count")
      if [ -n "$(field failed "$s")" ]; then cells+=("$(printf "%9s %6s %6s" "failed" "-" "-")"); continue; fi
      tps=$(field tps "$s"); ftps=$(field floor_tps "$s"); gaps=$(field gaps "$s"); short=$(field short "$s")
      [ -z "$floor" ] && floor=$ftps
      cells+=("$(awk -v t="$tps" -v f="$ftps" -v g="$gaps" -v s="$short" \
        'BEGIN { printf "%9.1f %6.3f %5.0f%%", t, (f > 0) ? t / f : 0, (g > 0) ? 100 * s / g : 0 }')")
    done
    printf "%-7s %-5s %9s | %s | %s | %s\n" "$baud" "$qty" "$floor" "${cells[0]}" "${cells[1]}" "${cells[2]}"
  done
done
[ "$PYMODBUS" = 0 ] && echo "pymodbus: /usr/bin/python3 lacks pymodbus or pyserial (python3-pymodbus, python3-serial)"
echo "floor: drvhost's run; each ratio is against the floor of its own run (the slave's turnaround as that line measured it)"
