#!/usr/bin/env bash
# drvhost(1) as written beside the program it describes: every option and
# command of `drvhost --help` is in the page, every key of `drvhost keys`
# has its entry with a meaning, and every command of EXAMPLES runs as shown
# against mbsim on a loopback port (the serial ones on a pty pair), with only
# the slave's address and the device put in place.
set -euo pipefail
build=$1
source=$2
page=$build/man/drvhost.1
work=$(mktemp -d /tmp/varnel-manpage-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "drvhost(1): $*"; exit 1; }
[ -s "$page" ] || fail "$page was not built"

MANWIDTH=200 timeout 30 man -l "$page" >"$work/page.txt" 2>"$work/man.err" || fail "man -l fails: $(cat "$work/man.err")"
for section in SYNOPSIS DESCRIPTION OPTIONS COMMANDS ADDRESSES "TYPES AND ORDERS" TARGETS "TAG FILES" SETTINGS \
               FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$work/page.txt" || fail "no section $section"
done
# The text help2man would have pasted stays out: no usage line in the page.
if grep -q '^ *usage: drvhost' "$work/page.txt"; then fail "the --help text is pasted into the page"; fi

"$build/drvhost" --help >"$work/help.txt"
grep -oE -- '(^|[^a-z-])--?[a-z][a-z-]*' "$work/help.txt" | sed 's/^[^-]*//' | sort -u >"$work/options.txt"
[ "$(wc -l <"$work/options.txt")" -gt 25 ] || fail "too few options found in --help: $(tr '\n' ' ' <"$work/options.txt")"
while read -r option; do
  grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/page.txt" || fail "lacks the option $option of drvhost --help"
done <"$work/options.txt"
# The commands: the second paragraph of --help, one a line, as drvhost's
# command table gives them; COMMANDS has each, and no other.
awk -v RS= 'NR == 2' "$work/help.txt" | sed -n 's/^  \([a-z]\+\) .*/\1/p' | sort -u >"$work/commands.txt"
[ "$(wc -l <"$work/commands.txt")" -ge 12 ] || fail "too few commands found in --help"
sed -n '/^COMMANDS$/,/^ADDRESSES$/p' "$work/page.txt" >"$work/commands-section.txt"
while read -r command; do
  grep -qE "^       $command( |\$)" "$work/commands-section.txt" || fail "COMMANDS lacks $command"
  # Each command's own help, and every option it names in the page.
  "$build/drvhost" "$command" --help >"$work/help-$command.txt" || fail "drvhost $command --help fails"
  grep -oE -- '(^|[^a-z-])--?[a-z][a-z-]*' "$work/help-$command.txt" | sed 's/^[^-]*//' | sort -u |
    while read -r option; do
      grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/page.txt" || fail "lacks the option $option of drvhost $command --help"
    done
done <"$work/commands.txt"
sed -n 's/^       \([a-z]\+\)\( .*\)\?$/\1/p' "$work/commands-section.txt" | sort -u >"$work/page-commands.txt"
extra=$(comm -13 "$work/commands.txt" "$work/page-commands.txt" | tr '\n' ' ')
[ -z "$extra" ] || fail "COMMANDS has what drvhost --help lists as no command: $extra"

"$build/drvhost" keys | awk '{print $1}' >"$work/keys.txt"
[ "$(wc -l <"$work/keys.txt")" -gt 40 ] || fail "drvhost keys lists too few keys"
while read -r key; do
  line=$(grep -nE "^       $key \((I32|U32|STR), (default .*|not set)\)\$" "$work/page.txt" | cut -d: -f1 | head -1)
  [ -n "$line" ] || fail "SETTINGS lacks $key with its type and default"
  meaning=$(sed -n "$((line + 1))p" "$work/page.txt")
  [[ "$meaning" =~ ^\ {14}[^\ ] ]] || fail "SETTINGS gives $key no meaning"
done <"$work/keys.txt"
grep -A1 -E '^ +IO.Serial.StopBits ' "$work/page.txt" | grep -q '0 one' || fail "StopBits does not say what 0 means"

# The examples: each .EX block of EXAMPLES as a shell script, drvhost taken
# from the build through PATH; a command that runs until Ctrl-C gets one.
# The indented lines under a command are what it prints: each must be a line
# of its output (the time of a single value aside).
command -v socat >/dev/null || fail "socat is not installed (scripts/install-deps.sh installs it)"
mkdir "$work/bin" "$work/run"
ln -s "$build/drvhost" "$work/bin/drvhost"
ln -s "$build/drvhost" "$work/bin/drvhost-gateway"
"$build/mbsim" --listen tcp://127.0.0.1:0 --ids 1,3 --set hr:100=1000,1001,1002,1003,1004,1005,1006,1007,1008,1009 \
  --set hr:f32sw:200=21.5 --set hr:i32:300=-70000,123456 --set coil:0=1,0,1 --set 3:ir:0=7,8,9,10 \
  --max-seconds 120 >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/sim.out" && break; sleep 0.05; done
port=$(sed -n 's/^mbsim: listening on .*:\([0-9]*\)$/\1/p' "$work/sim.out")
[ -n "$port" ] || fail "mbsim did not start: $(cat "$work/sim.out")"
socat pty,raw,echo=0,link="$work/slave" pty,raw,echo=0,link="$work/tty" 2>"$work/socat.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/slave" ] && [ -e "$work/tty" ] && break; sleep 0.05; done
"$build/mbsim" --serial "$work/slave" --baud 19200 --set hr:100=5,6,7,8,9,10,11,12,13,14 --max-seconds 120 \
  >"$work/serial.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "serving" "$work/serial.out" && break; sleep 0.05; done

awk '/^\.SH EXAMPLES/ {on = 1; next} /^\.SH / {on = 0} on && /^\.EX/ {ex = 1; next} on && /^\.EE/ {ex = 0; next}
     on && ex {print}' "$page" >"$work/examples.roff"
[ "$(grep -c '^drvhost' "$work/examples.roff")" -ge 16 ] || fail "EXAMPLES holds too few commands"
{
  echo 'set -u; failed=0'
  echo 'check() {'
  echo '  local forever=0 rc=0'
  echo '  case " $* " in *" --help "*|*" help "*) ;; *" watch "*|*" poll "*) [[ " $* " == *" --cycles "* ]] || forever=1 ;; esac'
  echo '  last="$*"'
  echo '  if [ $forever = 1 ]; then timeout --preserve-status -s INT 2 "$@" >last.txt 2>last.err || rc=$?; want=130'
  echo '  else timeout 30 "$@" >last.txt 2>last.err || rc=$?; want=0; fi'
  echo '  cat last.txt last.err >>out.txt'
  echo '  if [ $rc != $want ]; then echo "example fails (exit $rc, not $want): $*"; tail -5 last.err; failed=1; fi'
  echo '}'
  echo 'untimed() { sed -E "s/^\([0-9:.]+\) /(TIME) /"; }'
  echo 'expect() {'
  echo '  local want; want=$(printf "%s\n" "$1" | untimed)'
  echo '  untimed <last.txt | grep -qxF -- "$want" || { echo "example prints no line \"$1\": $last"; cat last.txt; failed=1; }'
  echo '}'
  sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\e/\\/g' -e 's/\\&//g' \
      -e "s|tcp://192\\.0\\.2\\.10|tcp://127.0.0.1:$port|g" -e "s|/dev/ttyUSB0|$work/tty|g" \
      -e "s|/usr/share/doc/varnelmodbus/examples/plant.toml|$source/service/plant.toml|g" \
      -e 's/^\(drvhost\)/check \1/' "$work/examples.roff" |
    awk -v q="'" '/^  / { line = substr($0, 3); gsub(q, q "\\" q q, line); print "expect " q line q; next } { print }'
  echo 'exit $failed'
} >"$work/examples.sh"
(cd "$work/run" && PATH="$work/bin:$PATH" bash "$work/examples.sh") || { echo "the examples run:"; cat "$work/examples.sh"; exit 1; }
# What a few of them read.
grep -q '21.5' "$work/run/out.txt" || fail "the CDAB float example does not read 21.5"
grep -q -- '-70000' "$work/run/out.txt" || fail "the int32 example does not read -70000"
grep -q '"ok":true,"address":109,"value":1009' "$work/run/out.txt" || fail "the JSON example gives no JSON"
grep -qx '\[102\]: 7' "$work/run/out.txt" || fail "the RTU example does not read the serial slave"
echo "drvhost(1): ok ($(wc -l <"$work/options.txt") options, $(wc -l <"$work/keys.txt") keys, $(grep -c '^drvhost' "$work/examples.roff") examples)"
