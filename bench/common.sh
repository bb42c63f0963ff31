# Sourced by the bench scripts: a scratch folder and the processes they start,
# both gone on the way out, mbsim and mosquitto on free loopback ports.

# bench_scratch NAME: WORK is a new folder; what is in PIDS is ended and WORK
# removed when the script exits.
bench_scratch() {
  WORK=$(mktemp -d "/tmp/bench-$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}

# start_mbsim NAME ARGS...: mbsim on 127.0.0.1 with ARGS, its output in
# WORK/NAME.out; sets PORT from its first line.
start_mbsim() {
  local name=$1
  shift
  "$BUILD/mbsim" --tcp 127.0.0.1:0 "$@" >"$WORK/$name.out" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^mbsim: listening on .*:\([0-9]*\)$/\1/p' "$WORK/$name.out")
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "mbsim $name did not start" >&2
  exit 1
}

# free_port: a loopback port nothing listens on now.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_broker: mosquitto on a free loopback port (BROKER), anonymous, nothing
# kept, no queue for subscribers that fall behind.
start_broker() {
  BROKER=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' "$BROKER" >"$WORK/broker.conf"
  /usr/sbin/mosquitto -c "$WORK/broker.conf" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$BROKER") 2>/dev/null && break; sleep 0.05; done
}
