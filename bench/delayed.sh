#!/usr/bin/env bash
# make bench, the delayed link: 1000 mixed tags (42 requests a cycle) polled
# through 20 ms each way, drvhost poll --parallel N with
# VarnelModbus.MaxOutstanding N against mbsim serving 16 at once (its most
# requests pending at once in the column "at slave"), for
# N = 1, 4, 8, 16; the values checked against the slave. Root only: two
# network namespaces joined through vde_switch and wirefilter, traffic only
# inside them; everything is bounded in time and removed on the way out.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
echo "== 1000 mixed tags through a link delayed 20 ms each way (vde_switch, wirefilter, two namespaces)"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
for tool in vde_switch wirefilter ip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool not installed"; exit 0; }
done
TAG=vb$$
NSA=${TAG}a NSB=${TAG}b
WORK=$(mktemp -d /tmp/delayed.XXXXXX)
cleanup() {
  for p in "$WORK"/*.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done
  [ -n "${SIM:-}" ] && kill "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$NSA" && ip netns add "$NSB" || { echo "cannot make network namespaces"; exit 1; }
ip netns exec "$NSA" vde_switch -s "$WORK/a" -t "${TAG}ta" -d -p "$WORK/a.pid" >/dev/null 2>&1 &&
  ip netns exec "$NSB" vde_switch -s "$WORK/b" -t "${TAG}tb" -d -p "$WORK/b.pid" >/dev/null 2>&1 ||
  { echo "cannot start vde_switch"; exit 1; }
sleep 0.5
wirefilter -v "$WORK/a:$WORK/b" -d 20 --daemon --pidfile "$WORK/w.pid" >/dev/null 2>&1 || { echo "cannot start wirefilter"; exit 1; }
ip -n "$NSA" addr add 10.217.0.1/24 dev "${TAG}ta" && ip -n "$NSA" link set "${TAG}ta" up && ip -n "$NSA" link set lo up
ip -n "$NSB" addr add 10.217.0.2/24 dev "${TAG}tb" && ip -n "$NSB" link set "${TAG}tb" up && ip -n "$NSB" link set lo up

# The tags and the slave's values: holding registers side by side, floats,
# coils, input registers and scattered registers, each of those a request.
awk -v TAGS="$WORK/tags" -v PRESET="$WORK/preset" 'BEGIN {
  for (i = 0; i < 517; i++) { printf "h%d,1,6,0,%d\n", i, 2 * i > TAGS; printf "hr:%d=%d\n", 2 * i, 2 * i > PRESET }
  for (i = 0; i < 200; i++) { a = 2000 + 4 * i; printf "f%d,1,16,0,%d\n", i, a > TAGS; printf "hr:f32:%d=%d.5\n", a, i > PRESET }
  for (i = 0; i < 200; i++) { printf "c%d,1,1,0,%d\n", i, 2 * i > TAGS; if (i % 3 == 0) printf "coil:%d=1\n", 2 * i > PRESET }
  for (i = 0; i < 60; i++) { printf "i%d,1,8,0,%d\n", i, 3 * i > TAGS; printf "ir:%d=%d\n", 3 * i, 7 * i > PRESET }
  for (i = 0; i < 23; i++) { a = 10000 + 100 * i; printf "s%d,1,6,0,%d\n", i, a > TAGS; printf "hr:%d=%d\n", a, i + 1 > PRESET }
}'
timeout 300 ip netns exec "$NSB" "$BUILD/mbsim" --tcp 10.217.0.2:1502 --preset "$WORK/preset" --concurrent 16 \
  --counter "$WORK/counter" --max-seconds 290 >"$WORK/mbsim.out" 2>&1 &
SIM=$!
sleep 0.5
poll() { # N CYCLES [--quiet]
  timeout 120 ip netns exec "$NSA" "$BUILD/drvhost" -s IO.Type=Ethernet -s IO.Ethernet.MainIP=10.217.0.2 \
    -s IO.Ethernet.MainPort=1502 -s VarnelModbus.ModbusMode=2 -s VarnelModbus.Olderaddr=0 -s IO.TimeoutMs=2000 \
    -s VarnelModbus.MaxOutstanding="$1" poll "$WORK/tags" --cycles "$2" --period 0 --parallel "$1" ${3:-}
}
# Every value as the slave holds it: the name tells which.
check() {
  awk '/^  / { n = $1; k = substr(n, 1, 1); i = substr(n, 2) + 0; v = $NF
         want = k == "h" ? 2 * i : k == "f" ? i ".5" : k == "c" ? (i % 3 == 0) : k == "i" ? 7 * i : i + 1
         if (v != want "") bad++; seen++ }
       END { printf "%d of %d values as the slave holds them", seen - bad, seen; exit !(seen == 1000 && bad == 0) }'
}
printf "%-4s %10s %14s %12s %10s  %s\n" "N" "requests" "cycle ms" "requests/s" "at slave" "values"
for n in 1 4 8 16; do
  values=$(poll "$n" 1 2>/dev/null | check)
  # A cycle as the difference of 6 cycles and 1 (the first one waits for the connection).
  a=$(poll "$n" 1 --quiet 2>&1 >/dev/null | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  line=$(poll "$n" 6 --quiet 2>&1 >/dev/null | grep '^poll:')
  b=$(echo "$line" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  req=$(echo "$line" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
  most=$(sed -n 2p "$WORK/counter")
  awk -v n="$n" -v a="${a:-0}" -v b="${b:-0}" -v r="${req:-0}" -v m="$most" -v v="$values" 'BEGIN {
    c = (b - a) / 5; printf "%-4s %10d %14.1f %12.0f %10s  %s\n", n, r / 6, 1000 * c, (c > 0 ? r / 6 / c : 0), m, v }'
done
