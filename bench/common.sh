# Sourced by the bench scripts: a scratch folder and the processes they start,
# both gone on the way out, and mbsim on a free loopback port.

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
