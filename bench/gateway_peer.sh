#!/usr/bin/env bash
# make bench, gateway beside a flow-based peer: drvhost gateway and Node-RED
# (node-red-contrib-modbus, from npm into the scratch folder) side by side in
# one run, doing the same work: N devices, each 20 holding registers read as
# one block (function 3) every 1000 ms from an mbsim of its own peer, and each
# block published on a mosquitto broker on loopback (QoS 1, retained, MQTT 5,
# one broker connection per peer). mbsim's registers do not change by
# themselves: a writer beside the run counts register 0 of every mbsim up each
# 100 ms, so every read finds a new block, the gateway publishes it as a
# change (publish_every_s = 60) and Node-RED publishes every read, as it does
# by default: both send N messages a second, and a gap between two messages of
# a device is one between two of its reads. BENCH_PEER_CHANGING=0 leaves the
# registers still and has the gateway republish every second instead
# (publish_every_s = 1). The gateway publishes a block as one tag,
# {"value": [...], ...}; Node-RED's mqtt-out node sends the read node's array.
# Over a window (BENCH_PEER_SECONDS, default 120 s), for both: CPU (all their
# processes, /proc ticks), PSS at the end (summed over their processes), the
# messages a second a subscriber of each peer's prefix received, and the
# largest gap between two receipts of one device's block (mosquitto_sub's
# receive times), for N in BENCH_PEER_DEVICES ("20 200"); per device and as
# gateway/Node-RED ratios. With BENCH_GATEWAY_1000=1, last, the gateway alone
# with 1000 devices (BENCH_GATEWAY_1000_DEVICES) the same way.
set -u
BUILD=${1:-build}
cd "$(dirname "$0")/.."
DEVICES_LIST=${BENCH_PEER_DEVICES-20 200} # empty: none
WINDOW=${BENCH_PEER_SECONDS:-120}
WARMUP=${BENCH_PEER_WARMUP:-15}
BIG=${BENCH_GATEWAY_1000_DEVICES:-1000}
BIG_WARMUP=${BENCH_GATEWAY_1000_WARMUP:-30} # 1000 connections settle in more than 15 s
REGS=20
PERIOD=1000
CHANGING=${BENCH_PEER_CHANGING:-1}
EVERY=60
[ "$CHANGING" = 1 ] || EVERY=1
PER_SLAVE=250 # connections per mbsim: a start of 1000 at once is spread over four
if [ ! -x /usr/sbin/mosquitto ] || ! command -v mosquitto_sub >/dev/null; then
  echo "== gateway_peer: skipped (needs mosquitto and mosquitto-clients)"
  exit 0
fi
cmake --build "$BUILD" -j "$(nproc)" --target varnelmodbus drvhost mbsim >/dev/null || exit 1
. bench/common.sh
bench_scratch peer
# Every device is a connection to mbsim and one in the gateway (and in Node-RED).
ulimit -n "$(ulimit -Hn)" 2>/dev/null

# Node-RED 4 and the Modbus nodes. The latest node-red-contrib-modbus takes its
# Modbus library from a tarball outside the npm registry; the override puts
# the registry's modbus-serial of the same line in its place.
NODERED=""
if command -v npm >/dev/null && command -v node >/dev/null; then
  mkdir -p "$WORK/nodered"
  printf '{ "name": "bench-peer", "private": true, "overrides": { "@openp4nr/modbus-serial": "npm:modbus-serial@~8.0.23" } }\n' \
    >"$WORK/nodered/package.json"
  if (cd "$WORK/nodered" && timeout 600 npm install --no-audit --no-fund --loglevel=error node-red@4 node-red-contrib-modbus \
    >"$WORK/npm.log" 2>&1) && [ -f "$WORK/nodered/node_modules/node-red/red.js" ]; then
    NODERED=$WORK/nodered
  else
    echo "== gateway_peer: Node-RED skipped (npm install failed: $(grep -m1 -i error "$WORK/npm.log"))"
  fi
else
  echo "== gateway_peer: Node-RED skipped (needs node and npm)"
fi
if [ -z "$NODERED" ] && [ "${BENCH_GATEWAY_1000:-0}" != 1 ]; then exit 0; fi

start_broker

# slaves NAME N: enough mbsims for N connections; SLAVE_PORTS their ports.
slaves() {
  local k
  SLAVE_PORTS=()
  for k in $(seq 1 $((($2 + PER_SLAVE - 1) / PER_SLAVE))); do
    start_mbsim "$1-$k" --max-seconds 3600 --set "hr:0=$(seq -s, 1 "$REGS")"
    SLAVE_PORTS+=("$PORT")
  done
}

# writer SECONDS PORT...: register 0 of each slave counted up every 100 ms
# (function 6 on one connection each) for SECONDS; its pid in PIDS.
writer() {
  /usr/bin/python3 - "$@" <<'EOF' &
import socket, struct, sys, time
end = time.time() + float(sys.argv[1])
links = [socket.create_connection(("127.0.0.1", int(p))) for p in sys.argv[2:]]
n = 0
while time.time() < end:
    n = (n + 1) & 0xFFFF
    for s in links:
        s.sendall(struct.pack(">HHHBBHH", n, 0, 6, 1, 6, 0, n))
        s.recv(64)
    time.sleep(0.1)
EOF
  PIDS+=($!)
}

# plant PREFIX N: the gateway's plant file, device d on the slaves in turn.
plant() {
  local d
  printf '[mqtt]\nbroker = "mqtt://127.0.0.1:%s"\nprefix = "%s"\nqos = 1\npublish_every_s = %s\n' "$BROKER" "$1" "$EVERY"
  printf '[metrics]\nlisten = "127.0.0.1:%s"\n' "$METRICS"
  for d in $(seq 1 "$2"); do
    printf '[[device]]\nname = "d%04d"\ntarget = "tcp://127.0.0.1:%s"\nperiod_ms = %s\n' "$d" \
      "${SLAVE_PORTS[$(((d - 1) / PER_SLAVE))]}" "$PERIOD"
    printf 'settings = { "VarnelModbus.Olderaddr" = 0, "IO.TimeoutMs" = 500 }\ntags = ["b,1,6,0,0,%s"]\n' "$REGS"
  done
}

# nodered PREFIX N: settings.js and flows.json in WORK/nodered: per device a
# modbus-client (its own connection) and a modbus-read wired to an mqtt-out.
nodered() {
  /usr/bin/python3 - "$NODERED" "$1" "$2" "$BROKER" "$REGS" "$PERIOD" "$PER_SLAVE" "$(free_port)" "${SLAVE_PORTS[@]}" <<'EOF'
import json, sys
folder, prefix, n, broker, regs, period, per, ui = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]), sys.argv[8]
ports = sys.argv[9:]
flows = [{"id": "tab", "type": "tab", "label": "bench"},
         {"id": "broker", "type": "mqtt-broker", "name": "", "broker": "127.0.0.1", "port": broker, "clientid": "",
          "autoConnect": True, "usetls": False, "protocolVersion": "5", "keepalive": "30", "cleansession": True,
          "autoUnsubscribe": True, "birthTopic": "", "closeTopic": "", "willTopic": "", "sessionExpiry": ""}]
for d in range(1, n + 1):
    flows.append({"id": "c%d" % d, "type": "modbus-client", "name": "d%04d" % d, "clienttype": "tcp",
                  "bufferCommands": True, "stateLogEnabled": False, "queueLogEnabled": False, "failureLogEnabled": True,
                  "tcpHost": "127.0.0.1", "tcpPort": ports[(d - 1) // per], "tcpType": "DEFAULT",
                  "serialPort": "/dev/ttyUSB0", "serialType": "RTU-BUFFERD", "serialBaudrate": "9600",
                  "serialDatabits": "8", "serialStopbits": "1", "serialParity": "none", "serialConnectionDelay": "100",
                  "serialAsciiResponseStartDelimiter": "0x3A", "unit_id": "1", "commandDelay": "1",
                  "clientTimeout": "500", "reconnectOnTimeout": True, "reconnectTimeout": "2000",
                  "parallelUnitIdsAllowed": True, "showErrors": False, "showWarnings": True, "showLogs": False})
    flows.append({"id": "r%d" % d, "type": "modbus-read", "z": "tab", "name": "", "topic": "",
                  "showStatusActivities": False, "logIOActivities": False, "showErrors": False, "showWarnings": True,
                  "unitid": "1", "dataType": "HoldingRegister", "adr": "0", "quantity": regs, "rate": period,
                  "rateUnit": "ms", "delayOnStart": False, "startDelayTime": "", "server": "c%d" % d,
                  "useIOFile": False, "ioFile": "", "useIOForPayload": False, "emptyMsgOnFail": False,
                  "keepMsgProperties": False, "x": 100, "y": 40 * d, "wires": [["o%d" % d], []]})
    flows.append({"id": "o%d" % d, "type": "mqtt out", "z": "tab", "name": "", "topic": "%s/d%04d" % (prefix, d),
                  "qos": "1", "retain": "true", "respTopic": "", "contentType": "", "userProps": "", "correl": "",
                  "expiry": "", "broker": "broker", "x": 300, "y": 40 * d, "wires": []})
json.dump(flows, open(folder + "/flows.json", "w"))
open(folder + "/settings.js", "w").write("""module.exports = {
  flowFile: 'flows.json', userDir: %s, uiHost: '127.0.0.1', uiPort: %s,
  httpAdminRoot: false, httpNodeRoot: false, credentialSecret: false,
  diagnostics: { enabled: false }, telemetry: { enabled: false }, runtimeState: { enabled: false },
  logging: { console: { level: 'warn', metrics: false, audit: false } },
  editorTheme: { projects: { enabled: false } }
};
""" % (json.dumps(folder), ui))
EOF
}

# sample OUT LABEL=PID...: wall time, then per label the CPU ticks and PSS of
# the process and all its descendants.
sample() {
  local out=$1
  shift
  /usr/bin/python3 - "$@" >"$out" <<'EOF'
import os, sys, time
print("time", repr(time.time()))
parent = {}
for p in os.listdir("/proc"):
    if p.isdigit():
        try:
            stat = open("/proc/%s/stat" % p).read()
        except OSError:
            continue
        parent[int(p)] = int(stat[stat.rindex(")") + 2:].split()[1])
for arg in sys.argv[1:]:
    label, root = arg.split("=")
    pids, todo = [], [int(root)]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo += [c for c, pp in parent.items() if pp == p]
    ticks = pss = 0
    for p in pids:
        try:
            stat = open("/proc/%d/stat" % p).read()
            f = stat[stat.rindex(")") + 2:].split()
            ticks += int(f[11]) + int(f[12])
            for line in open("/proc/%d/smaps_rollup" % p):
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    print(label, ticks, pss, len(pids))
EOF
}

# gaps OUT T0 T1 N PERIOD_S SUBFILE...: per subscriber file (lines "TIME TOPIC"),
# messages a second on device topics received in [T0, T1] and the largest gap
# between receipts of one device's topic (the receipt before T0 opens the
# first one; a device with nothing in the window counts the whole window),
# and how many devices had a gap above 1.05 periods.
gaps() {
  /usr/bin/python3 - "$@" <<'EOF'
import sys
out, t0, t1, n, period = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
with open(out, "w") as o:
    for path in sys.argv[6:]:
        last, worst, count = {}, {}, 0
        for line in open(path):
            f = line.split()
            if len(f) != 2 or "$" in f[1]:
                continue
            t, topic = float(f[0]), f[1]
            if t > t1:
                continue
            if t >= t0:
                count += 1
                worst[topic] = max(worst.get(topic, 0), t - last.get(topic, t0))
            last[topic] = t
        gs = sorted(worst.values())
        missing = n - len(gs)
        big = t1 - t0 if missing > 0 else gs[-1]
        late = missing + sum(1 for g in gs if g > 1.05 * period)
        print(path, count / (t1 - t0), big, missing, late, file=o)
EOF
}

subscribe() { # PREFIX OUT: a subscriber with receive times; its pid in SUB
  mosquitto_sub -h 127.0.0.1 -p "$BROKER" -q 1 -V 5 -F '%U %t' -t "$1/#" >"$2" 2>/dev/null &
  SUB=$!
}

stop() { # PID...: SIGTERM and wait
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do wait "$p" 2>/dev/null; done
}

# run N WITH_NODERED [WARMUP_S]: one row into WORK/rows.
run() {
  local n=$1 with=$2 warm=${3:-$WARMUP} gw nr="" sgw snr="" args first=${#PIDS[@]}
  METRICS=$(free_port)
  slaves "gw$n" "$n"
  ALL_PORTS=("${SLAVE_PORTS[@]}")
  plant "gw$n" "$n" >"$WORK/plant-$n.toml"
  subscribe "gw$n" "$WORK/sub-gw-$n.txt"; sgw=$SUB
  if [ "$with" = 1 ]; then
    slaves "nr$n" "$n"
    ALL_PORTS+=("${SLAVE_PORTS[@]}")
    nodered "nr$n" "$n"
    subscribe "nr$n" "$WORK/sub-nr-$n.txt"; snr=$SUB
  fi
  if [ "$CHANGING" = 1 ]; then
    writer $((warm + WINDOW + 30)) "${ALL_PORTS[@]}"
  fi
  sleep 0.5
  "$BUILD/drvhost" gateway "$WORK/plant-$n.toml" 2>"$WORK/gateway-$n.err" &
  gw=$!
  PIDS+=("$gw")
  args=("gw=$gw")
  if [ "$with" = 1 ]; then
    (cd "$NODERED" && exec node node_modules/node-red/red.js --settings "$NODERED/settings.js" >"$WORK/nodered-$n.log" 2>&1) &
    nr=$!
    PIDS+=("$nr")
    args+=("nr=$nr")
  fi
  sleep "$warm"
  sample "$WORK/s0-$n" "${args[@]}"
  sleep "$WINDOW"
  sample "$WORK/s1-$n" "${args[@]}"
  /usr/bin/python3 -c 'import urllib.request, sys; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://127.0.0.1:$METRICS/metrics" 2>/dev/null | grep '^modbus_cycles_total{' >"$WORK/cycles-$n"
  stop "$gw" $nr
  sleep 1
  stop "$sgw" $snr "${PIDS[@]:$first}"
  PIDS=("${PIDS[@]:0:$first}")
  local t0 t1
  t0=$(awk '$1 == "time" { print $2 }' "$WORK/s0-$n"); t1=$(awk '$1 == "time" { print $2 }' "$WORK/s1-$n")
  gaps "$WORK/gaps-$n" "$t0" "$t1" "$n" "$(awk -v p="$PERIOD" 'BEGIN { print p / 1000 }')" "$WORK/sub-gw-$n.txt" ${snr:+"$WORK/sub-nr-$n.txt"}
  echo "$n $with $t0 $t1" >>"$WORK/rows"
  local off
  off=$(grep -c ": offline: " "$WORK/gateway-$n.err")
  [ "$off" -gt 0 ] && echo "  gw, $n devices: $off went offline on the way (before the window unless the cycles say otherwise), first: $(grep -m1 ': offline: ' "$WORK/gateway-$n.err")" >>"$WORK/notes"
  grep -i -m3 'error\|cannot\|too many' "$WORK/gateway-$n.err" | grep -v ': offline: ' | sed 's/^/  gateway: /' >>"$WORK/notes"
}

if [ -n "$NODERED" ]; then
  for n in $DEVICES_LIST; do run "$n" 1; done
fi
[ "${BENCH_GATEWAY_1000:-0}" = 1 ] && run "$BIG" 0 "$BIG_WARMUP"
[ -s "$WORK/rows" ] || exit 0

# The table: per device, the gateway (gw) beside Node-RED (nr), and gw/nr.
/usr/bin/python3 - "$WORK" "$(getconf CLK_TCK)" "$PERIOD" <<'EOF'
import sys
work, hz, period = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]) / 1000
def sample(path):
    d = {}
    for line in open(path):
        f = line.split()
        d[f[0]] = float(f[1]) if f[0] == "time" else (int(f[1]), int(f[2]), int(f[3]))
    return d
def ratio(a, b):
    return "%.3f" % (a / b) if b > 0 else "-"
rows = [line.split() for line in open(work + "/rows")]
print("== gateway_peer: N devices x 20 holding registers read as one block every 1000 ms, published to MQTT;")
print("   drvhost gateway (gw) and Node-RED 4 with node-red-contrib-modbus (nr) at the same time, one run")
print("%-6s %-5s %7s %10s %9s %11s %9s %9s %10s %9s" % ("N", "peer", "window", "CPU %core", "%/device", "PSS MiB",
      "KiB/dev", "msg/s", "max gap", "on time"))
for n, with_nr, t0, t1 in rows:
    n = int(n)
    a, b = sample("%s/s0-%d" % (work, n)), sample("%s/s1-%d" % (work, n))
    window = b["time"] - a["time"]
    gaps = {}
    for line in open("%s/gaps-%d" % (work, n)):
        f = line.split()
        gaps["nr" if "/sub-nr-" in f[0] else "gw"] = (float(f[1]), float(f[2]), int(f[3]), int(f[4]))
    got = {}
    for peer in ("gw", "nr"):
        if peer not in b:
            continue
        cpu = (b[peer][0] - a[peer][0]) / hz / window * 100
        pss = b[peer][1]
        rate, gap, missing, late = gaps[peer]
        got[peer] = (cpu / n, pss / n)
        print("%-6d %-5s %6.0fs %10.2f %9.4f %11.1f %9.0f %9.1f %8.3f p %5d/%d%s" % (n, peer, window, cpu, cpu / n,
              pss / 1024, pss / n, rate, gap / period, n - late, n, "" if not missing else " (%d silent)" % missing))
    if "nr" in got:
        print("%-6d %-5s %7s %10s %9s %11s %9s" % (n, "gw/nr", "", "", ratio(got["gw"][0], got["nr"][0]), "",
              ratio(got["gw"][1], got["nr"][1])))
    cycles = [float(l.split()[-1]) for l in open("%s/cycles-%d" % (work, n))]
    if cycles:
        print("       gw: cycles counted by the gateway %d..%d per device since its start" % (min(cycles), max(cycles)))
print("max gap: the largest between two messages of one device, in periods (p); on time: devices whose gaps were")
print("all at most 1.05 periods; CPU over the window, all processes of each; PSS at its end")
EOF
[ -s "$WORK/notes" ] && cat "$WORK/notes"
# BENCH_PEER_KEEP=DIR: the subscribers' files, samples, plant and flows kept there.
if [ -n "${BENCH_PEER_KEEP:-}" ]; then
  mkdir -p "$BENCH_PEER_KEEP" && find "$WORK" -maxdepth 1 -type f -exec cp {} "$BENCH_PEER_KEEP" \;
  [ -f "$NODERED/flows.json" ] && cp "$NODERED/flows.json" "$NODERED/settings.js" "$BENCH_PEER_KEEP"
fi
exit 0
