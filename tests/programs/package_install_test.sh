#!/usr/bin/env bash
# The amd64 package as an integrator gets it: packed by CPack, unpacked into a
# scratch root, its drvhost reading from its mbsim with its own plug-in, and
# both man pages rendered.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/varnel-package-XXXXXX)
sim=
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$build" && timeout 120 cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/varnelmodbus_*_amd64.deb)
dpkg-deb -I "$deb" | grep "Architecture: amd64" >/dev/null
dpkg -x "$deb" "$work/root"
usr=$work/root/usr
for f in bin/drvhost bin/mbsim lib/libvarnelmodbus.so lib/libmorrow.so lib/libtessel.so \
         include/varnelmodbus/driverapi.h include/varnelmodbus/morrow.h \
         share/man/man1/drvhost.1 share/man/man1/mbsim.1 share/doc/varnelmodbus/operations.md \
         lib/systemd/system/varnelmodbus-gateway.service share/doc/varnelmodbus/examples/plant.toml \
         share/doc/varnelmodbus/gateway.md; do
  [ -e "$usr/$f" ] || { echo "missing in the package: /usr/$f"; exit 1; }
done
# Nothing of the build tree may be reached: no run path into it.
if readelf -d "$usr/bin/drvhost" "$usr/lib/libvarnelmodbus.so" | grep -F "$build" >/dev/null; then
  echo "installed files keep a run path into the build tree"; exit 1
fi
for page in drvhost mbsim; do
  MANWIDTH=80 timeout 30 man -l "$usr/share/man/man1/$page.1" 2>/dev/null | grep -- "--version" >/dev/null \
    || { echo "man -l $page.1 does not render"; exit 1; }
done

"$usr/bin/mbsim" --listen tcp://127.0.0.1:0 --set hr:0=4321 --max-seconds 30 >"$work/sim.out" &
sim=$!
for _ in $(seq 100); do grep -q "listening on" "$work/sim.out" && break; sleep 0.05; done
port=$(sed -n 's/^mbsim: listening on .*:\([0-9]*\)$/\1/p' "$work/sim.out")
[ -n "$port" ] || { echo "installed mbsim did not start"; cat "$work/sim.out"; exit 1; }
out=$(cd / && timeout 20 env -u LD_LIBRARY_PATH "$usr/bin/drvhost" --target "tcp://127.0.0.1:$port" \
      -s VarnelModbus.Olderaddr=0 --format json read 1 6 0 0)
echo "$out" | grep '"value":4321' >/dev/null || { echo "installed drvhost read: $out"; exit 1; }
"$usr/bin/drvhost" --version | grep -x "drvhost [0-9.]*" >/dev/null
echo "package install: ok ($(basename "$deb"))"
