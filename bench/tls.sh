#!/usr/bin/env bash
# make bench, TLS part: one-register reads over Modbus/TCP Security with mutual
# certificates. Ours against pymodbus's asynchronous TLS client on the same
# mbsim TLS server, and ours over TLS against ours over plain TCP, mbsim
# serving both. Short rounds in turning order; the ratios are taken within
# each round and their medians printed.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
SECONDS_EACH=${BENCH_TLS_SECONDS:-1}
ROUNDS=${BENCH_TLS_ROUNDS:-12}
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus mbsim bench_drvio >/dev/null || exit 1
PLUGIN=$BUILD/libvarnelmodbus.so
. bench/common.sh
bench_scratch tls
tests/support/make_test_certs.sh "$WORK/certs" || exit 1
C=$WORK/certs

start_mbsim tls --max-seconds 600 --set hr:0=1234 --tls-cert "$C/slave.pem" --tls-key "$C/slave.key" --tls-ca "$C/ca.pem"
TLS_PORT=$PORT
start_mbsim plain --max-seconds 600 --set hr:0=1234
PLAIN_PORT=$PORT

TLS_SETTINGS="IO.Ethernet.Transport=TLS;IO.Ethernet.TLS.CAFile=$C/ca.pem;IO.Ethernet.TLS.CertFile=$C/master.pem"
TLS_SETTINGS+=";IO.Ethernet.TLS.KeyFile=$C/master.key;IO.Ethernet.TLS.KeyPassword=$(cat "$C/master.password")"

tps() { awk -F'[= ]' '{ if ($4 > 0) printf "%.0f", $2 / $4; else print 0 }'; }
median() { # FORMAT VALUES...
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$format" '{ v[NR] = $1 } END { printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

run() { # tls | plain | py -> tx/s of one run
  case $1 in
  tls) BENCH_SETTINGS=$TLS_SETTINGS "$BUILD/bench_drvio" "$PLUGIN" "$TLS_PORT" 1 "$SECONDS_EACH" | tps ;;
  plain) "$BUILD/bench_drvio" "$PLUGIN" "$PLAIN_PORT" 1 "$SECONDS_EACH" | tps ;;
  py)
    if [ "$HAVE_PYMODBUS" = 1 ]; then
      /usr/bin/python3 bench/pymodbus_tls_client.py "$TLS_PORT" "$C/ca.pem" "$C/master.pem" "$C/master.key" \
        "$(cat "$C/master.password")" "$SECONDS_EACH" 2>/dev/null | tps
    else
      echo 0
    fi
    ;;
  esac
}
HAVE_PYMODBUS=0
/usr/bin/python3 -c 'import pymodbus' 2>/dev/null && HAVE_PYMODBUS=1

# The machine is shared and its load drifts within seconds: each round runs
# our two clients back to back, TLS first in every other round, with
# pymodbus's before or after them, so that each ratio is taken within one
# round; the figures are the medians over the rounds.
orders=("tls plain py" "py plain tls" "plain tls py" "py tls plain")
t=(); p=(); y=(); tp=(); ty=()
for round in $(seq "$ROUNDS"); do
  for c in ${orders[$(((round - 1) % 4))]}; do
    case $c in
    tls) a=$(run tls) ;;
    plain) b=$(run plain) ;;
    py) d=$(run py) ;;
    esac
  done
  t+=("$a"); p+=("$b"); y+=("$d")
  tp+=("$(ratio "$a" "$b")"); ty+=("$(ratio "$a" "$d")")
  [ -n "${BENCH_TLS_VERBOSE:-}" ] && echo "round $round: TLS $a plain $b pymodbus $d  TLS/plain ${tp[-1]}" >&2
done
ours_tls=$(median %.0f "${t[@]}")
ours_plain=$(median %.0f "${p[@]}")
py_tls=$(median %.0f "${y[@]}")
vs_py=-
[ "$HAVE_PYMODBUS" = 1 ] && vs_py=$(median %.2f "${ty[@]}")
echo "== one-register reads over TLS on loopback (${SECONDS_EACH}s each, medians of $ROUNDS rounds in turning order, ratios within each round; mbsim TLS and plain servers)"
printf "%-28s %12s\n" "client" "tx/s"
printf "%-28s %12s\n" "ours, TLS" "${ours_tls:-0}" "ours, plain TCP" "${ours_plain:-0}" "pymodbus async, TLS" "${py_tls:-0}"
echo "ours TLS / pymodbus TLS: $vs_py   ours TLS / ours plain TCP: $(median %.2f "${tp[@]}")"
