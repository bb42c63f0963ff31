#!/usr/bin/env bash
# make bench, TLS part: one-register reads over Modbus/TCP Security with mutual
# certificates. Ours against pymodbus's asynchronous TLS client on the same
# mbsim TLS server, and ours over TLS against ours over plain TCP, mbsim
# serving both. Medians of 3 alternating runs.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
SECONDS_EACH=${BENCH_SECONDS:-3}
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus mbsim bench_drvio >/dev/null || exit 1
PLUGIN=$BUILD/libvarnelmodbus.so
WORK=$(mktemp -d /tmp/bench-tls.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
tests/support/make_test_certs.sh "$WORK/certs" || exit 1
C=$WORK/certs

# mbsim NAME ARGS...: starts it, sets PORT from its first line.
mbsim() {
  local name=$1
  shift
  "$BUILD/mbsim" --tcp 127.0.0.1:0 --max-seconds 600 --set hr:0=1234 "$@" >"$WORK/$name.out" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^mbsim: listening on .*:\([0-9]*\)$/\1/p' "$WORK/$name.out")
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "mbsim $name did not start" >&2
  exit 1
}
mbsim tls --tls-cert "$C/slave.pem" --tls-key "$C/slave.key" --tls-ca "$C/ca.pem"
TLS_PORT=$PORT
mbsim plain
PLAIN_PORT=$PORT

TLS_SETTINGS="IO.Ethernet.Transport=TLS;IO.Ethernet.TLS.CAFile=$C/ca.pem;IO.Ethernet.TLS.CertFile=$C/master.pem"
TLS_SETTINGS+=";IO.Ethernet.TLS.KeyFile=$C/master.key;IO.Ethernet.TLS.KeyPassword=$(cat "$C/master.password")"

tps() { awk -F'[= ]' '{ if ($4 > 0) printf "%.0f", $2 / $4; else print 0 }'; }
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

t=(); p=(); y=()
for round in 1 2 3; do
  t+=("$(BENCH_SETTINGS=$TLS_SETTINGS "$BUILD/bench_drvio" "$PLUGIN" "$TLS_PORT" 1 "$SECONDS_EACH" | tps)")
  p+=("$("$BUILD/bench_drvio" "$PLUGIN" "$PLAIN_PORT" 1 "$SECONDS_EACH" | tps)")
  if /usr/bin/python3 -c 'import pymodbus' 2>/dev/null; then
    y+=("$(/usr/bin/python3 bench/pymodbus_tls_client.py "$TLS_PORT" "$C/ca.pem" "$C/master.pem" "$C/master.key" \
          "$(cat "$C/master.password")" "$SECONDS_EACH" 2>/dev/null | tps)")
  else
    y+=(0)
  fi
done
ours_tls=$(median3 "${t[@]}")
ours_plain=$(median3 "${p[@]}")
py_tls=$(median3 "${y[@]}")
echo "== one-register reads over TLS on loopback (${SECONDS_EACH}s each, medians of 3 alternating runs, mbsim TLS and plain servers)"
printf "%-28s %12s\n" "client" "tx/s"
printf "%-28s %12s\n" "ours, TLS" "${ours_tls:-0}" "ours, plain TCP" "${ours_plain:-0}" "pymodbus async, TLS" "${py_tls:-0}"
echo "ours TLS / pymodbus TLS: $(ratio "$ours_tls" "$py_tls")   ours TLS / ours plain TCP: $(ratio "$ours_tls" "$ours_plain")"
