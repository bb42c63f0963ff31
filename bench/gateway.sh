#!/usr/bin/env bash
# make bench, gateway part: drvhost gateway with 200 devices of 20 tags each
# at 1000 ms against one mbsim, publishing to a mosquitto broker on loopback
# (every value again each second, so that 4000 messages a second go out).
# Over a 30 s window: the share of each device's expected cycles it made
# (on schedule: at least 0.95), every message the gateway published received
# by a subscriber, and the CPU and memory (PSS) of the gateway (with any
# processes it starts) per device. Then the same with 20 of the devices
# silent (a slave that never answers), whose time-outs must cost the others
# nothing.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
DEVICES=${BENCH_GATEWAY_DEVICES:-200}
TAGS=${BENCH_GATEWAY_TAGS:-20}
WINDOW=${BENCH_GATEWAY_SECONDS:-30}
SILENT=${BENCH_GATEWAY_SILENT:-20}
PERIOD=1000
if [ ! -x /usr/sbin/mosquitto ] || ! command -v mosquitto_sub >/dev/null; then
  echo "== gateway: skipped (needs mosquitto and mosquitto-clients)"
  exit 0
fi
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus drvhost mbsim >/dev/null || exit 1
. bench/common.sh
bench_scratch gateway

start_mbsim live --max-seconds 900 --set "hr:0=$(seq -s, 1 "$TAGS")"
LIVE=$PORT
start_mbsim mute --max-seconds 900 --no-answer
MUTE=$PORT

start_broker
METRICS=$(free_port)

# plant SILENT: the plant file, the last SILENT devices on the mute slave;
# each run has a prefix of its own, so it never sees what a run before retained.
plant() {
  local tags="" k d target
  for k in $(seq 0 $((TAGS - 1))); do tags+="\"t$k,1,6,0,$k\", "; done
  printf '[mqtt]\nbroker = "mqtt://127.0.0.1:%s"\nprefix = "bench%s"\nqos = 1\npublish_every_s = 1\n' "$BROKER" "$1"
  printf '[metrics]\nlisten = "127.0.0.1:%s"\n' "$METRICS"
  for d in $(seq 1 "$DEVICES"); do
    target=$LIVE
    [ "$d" -gt $((DEVICES - $1)) ] && target=$MUTE
    printf '[[device]]\nname = "d%03d"\ntarget = "tcp://127.0.0.1:%s"\nperiod_ms = %s\n' "$d" "$target" "$PERIOD"
    printf 'settings = { "VarnelModbus.Olderaddr" = 0, "IO.TimeoutMs" = 500 }\ntags = [%s]\n' "${tags%, }"
  done
}

# Samples of the gateway's metrics page, and the CPU ticks and PSS of the
# gateway and its workers, into one line of a file.
sample() { # GATEWAY_PID OUT
  /usr/bin/python3 - "$1" "$METRICS" >"$2" <<'EOF'
import os, sys, urllib.request
gw, port = int(sys.argv[1]), sys.argv[2]
page = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % port, timeout=10).read().decode()
pids = [gw]
for p in os.listdir("/proc"):
    if p.isdigit():
        try:
            stat = open("/proc/%s/stat" % p).read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == gw:
            pids.append(int(p))
ticks = pss = own = 0
for p in pids:
    try:
        stat = open("/proc/%d/stat" % p).read()
        f = stat[stat.rindex(")") + 2:].split()
        ticks += int(f[11]) + int(f[12])
        if p == gw:
            own = int(f[11]) + int(f[12])
        for line in open("/proc/%d/smaps_rollup" % p):
            if line.startswith("Pss:"):
                pss += int(line.split()[1])
    except OSError:
        pass
print("ticks", ticks)
print("gateway_ticks", own)
print("pss_kib", pss)
print("processes", len(pids))
for line in page.splitlines():
    if line.startswith("modbus_cycles_total{") or line.startswith("mqtt_messages_published_total"):
        print(line)
EOF
}

run() { # SILENT
  local silent=$1 label="$DEVICES devices x $TAGS tags"
  [ "$silent" -gt 0 ] && label="$label, $silent silent"
  plant "$silent" >"$WORK/plant.toml"
  mosquitto_sub -h 127.0.0.1 -p "$BROKER" -q 1 -v -t "bench$silent/#" >"$WORK/sub.txt" 2>/dev/null &
  local sub=$!
  sleep 0.5
  "$BUILD/drvhost" gateway "$WORK/plant.toml" 2>"$WORK/gateway.err" &
  local gw=$!
  sleep 8 # start-up: the settings checks, 200 devices' connections
  sample "$gw" "$WORK/t0" || { echo "== gateway ($label): no metrics"; kill $gw $sub; return; }
  sleep "$WINDOW"
  sample "$gw" "$WORK/t1"
  kill -TERM "$gw"
  wait "$gw" 2>/dev/null
  sleep 2
  kill "$sub"
  wait "$sub" 2>/dev/null
  local published received
  published=$(sed -n 's/^drvhost: gateway: \([0-9]*\) messages published$/\1/p' "$WORK/gateway.err")
  received=$(wc -l <"$WORK/sub.txt")
  /usr/bin/python3 - "$WORK/t0" "$WORK/t1" "$WINDOW" "$PERIOD" "$DEVICES" "$silent" "${published:-0}" "$received" \
    "$(getconf CLK_TCK)" "$label" <<'EOF'
import re, sys
t0, t1, window, period, devices, silent, published, received, hz, label = sys.argv[1:]
window, period, devices, silent, published, received, hz = float(window), float(period), int(devices), int(silent), int(published), int(received), float(hz)
def load(path):
    d = {}
    for line in open(path):
        m = re.match(r'modbus_cycles_total\{device="([^"]*)"\} (\S+)', line)
        if m:
            d[m.group(1)] = float(m.group(2))
        elif line.split()[0] in ("ticks", "gateway_ticks", "pss_kib", "processes"):
            d[line.split()[0]] = float(line.split()[1])
    return d
a, b = load(t0), load(t1)
expected = window * 1000 / period
live = ["d%03d" % i for i in range(1, devices - silent + 1)]
mute = ["d%03d" % i for i in range(devices - silent + 1, devices + 1)]
shares = sorted((b.get(n, 0) - a.get(n, 0)) / expected for n in live)
on = sum(1 for s in shares if s >= 0.95)
cpu = (b["ticks"] - a["ticks"]) / hz / window
print("== gateway: %s at %d ms, %g s window" % (label, period, window))
print("  live devices on schedule (>= 0.95 of %d cycles): %d/%d, cycle shares min %.3f median %.3f" %
      (expected, on, len(live), shares[0], shares[len(shares) // 2]))
if mute:
    ms = sorted((b.get(n, 0) - a.get(n, 0)) / expected for n in mute)
    print("  silent devices' cycle shares: min %.3f median %.3f (each cycle waits out a 500 ms time-out)" % (ms[0], ms[len(ms) // 2]))
print("  messages published %d, received by the subscriber %d (%s)" %
      (published, received, "all; QoS 1 may deliver one twice" if received >= published and published > 0 else "%d missing" % (published - received)))
own = (b["gateway_ticks"] - a["gateway_ticks"]) / hz / window
print("  CPU %.1f%% of one core in all (%d processes; the gateway process %.1f%%), %.3f%% per device" %
      (cpu * 100, b["processes"], own * 100, cpu * 100 / devices))
print("  PSS %.0f MiB in all, %.0f KiB per device" % (b["pss_kib"] / 1024, b["pss_kib"] / devices))
EOF
}

run 0
run "$SILENT"
