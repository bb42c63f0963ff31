#!/usr/bin/env bash
# The amd64 packages as an integrator gets them: packed by CPack; the .deb
# passes lintian without an error, unpacked into a scratch root its drvhost
# reads from its mbsim with its own plug-in from the private library folder,
# its binaries are stripped with their symbols in the -dbgsym package, and
# both man pages render with the setting keys; the tarball unpacks into one
# folder with bin/, lib/ and share/ and runs from there too.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/varnel-package-XXXXXX)
sim=
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }
(cd "$build" && timeout 150 cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/varnelmodbus_*_amd64.deb)
ddeb=$(ls "$work"/out/varnelmodbus_*_amd64-dbgsym.ddeb)
tgz=$(ls "$work"/out/varnelmodbus-*-amd64.tar.gz)
dpkg-deb -I "$deb" | grep "Architecture: amd64" >/dev/null
dpkg-deb -I "$ddeb" | grep "Package: varnelmodbus-dbgsym" >/dev/null

if command -v lintian >/dev/null; then
  timeout 120 lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  if grep -E '^E: ' "$work/lintian.txt"; then fail "lintian finds errors in $(basename "$deb")"; fi
else
  echo "lintian is not installed (scripts/install-deps.sh installs it)"; exit 1
fi

dpkg -x "$deb" "$work/root"
dpkg -x "$ddeb" "$work/root"
usr=$work/root/usr
priv=lib/varnelmodbus
for f in bin/drvhost bin/mbsim $priv/libvarnelmodbus.so $priv/libmorrow.so $priv/libtessel.so \
         include/varnelmodbus/driverapi.h include/varnelmodbus/morrow.h \
         share/man/man1/drvhost.1.gz share/man/man1/mbsim.1.gz share/doc/varnelmodbus/operations.md \
         share/doc/varnelmodbus/copyright share/doc/varnelmodbus/changelog.gz \
         lib/systemd/system/varnelmodbus-gateway.service share/doc/varnelmodbus/examples/plant.toml \
         share/doc/varnelmodbus/gateway.md; do
  [ -e "$usr/$f" ] || fail "missing in the package: /usr/$f"
done
# No generic library names straight in /usr/lib.
if ls "$usr"/lib/*.so >/dev/null 2>&1; then fail "libraries in /usr/lib: $(ls "$usr"/lib/*.so)"; fi
for f in bin/drvhost bin/mbsim $priv/libvarnelmodbus.so $priv/libmorrow.so $priv/libtessel.so; do
  if readelf -S "$usr/$f" | grep -q '\.debug_info'; then fail "/usr/$f is not stripped"; fi
  id=$(readelf -n "$usr/$f" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -s "$usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug symbols for /usr/$f in the -dbgsym package"
done
readelf -d "$usr/bin/drvhost" | grep -F 'RUNPATH' | grep -F '$ORIGIN/../lib/varnelmodbus' >/dev/null \
  || fail "drvhost does not find its libraries through RUNPATH: $(readelf -d "$usr/bin/drvhost" | grep PATH)"
# Nothing of the build tree may be reached: no run path into it.
if readelf -d "$usr/bin/drvhost" "$usr/$priv/libvarnelmodbus.so" | grep -F "$build" >/dev/null; then
  fail "installed files keep a run path into the build tree"
fi
for page in drvhost mbsim; do
  MANWIDTH=80 timeout 30 man -l "$usr/share/man/man1/$page.1.gz" >"$work/$page.txt" 2>/dev/null || true
  grep -- "--version" "$work/$page.txt" >/dev/null || fail "man -l $page.1.gz does not render"
  grep -E '^EXIT STATUS|^EXAMPLES' "$work/$page.txt" >/dev/null || fail "$page(1) lacks its exit statuses or examples"
done
# The page's key table is what the installed driver knows.
"$usr/bin/drvhost" keys | awk '{print $1}' >"$work/keys.txt"
[ "$(wc -l <"$work/keys.txt")" -gt 40 ] || fail "drvhost keys lists too few keys"
while read -r key; do
  grep -E "^ +$key\$" "$work/drvhost.txt" >/dev/null || fail "drvhost(1) lacks the setting key $key"
done <"$work/keys.txt"

"$usr/bin/mbsim" --listen tcp://127.0.0.1:0 --set hr:0=4321 --max-seconds 30 >"$work/sim.out" &
sim=$!
for _ in $(seq 100); do grep -q "listening on" "$work/sim.out" && break; sleep 0.05; done
port=$(sed -n 's/^mbsim: listening on .*:\([0-9]*\)$/\1/p' "$work/sim.out")
[ -n "$port" ] || { echo "installed mbsim did not start"; cat "$work/sim.out"; exit 1; }
out=$(cd / && timeout 20 env -u LD_LIBRARY_PATH "$usr/bin/drvhost" --format json read "tcp://127.0.0.1:$port" hr:0)
echo "$out" | grep '"value":4321' >/dev/null || fail "installed drvhost read: $out"
"$usr/bin/drvhost" --version | grep -x "drvhost [0-9.]*" >/dev/null

# The tarball: one top folder holding bin/, lib/ and share/, stripped, runnable where it lands.
mkdir "$work/tar"
tar -xzf "$tgz" -C "$work/tar"
[ "$(ls "$work/tar" | wc -l)" -eq 1 ] || fail "the tarball unpacks into several folders: $(ls "$work/tar")"
top=$work/tar/$(ls "$work/tar")
for d in bin lib share; do [ -d "$top/$d" ] || fail "the tarball's folder lacks $d/"; done
if readelf -S "$top/bin/drvhost" | grep -q '\.debug_info'; then fail "the tarball's drvhost is not stripped"; fi
out=$(cd / && timeout 20 env -u LD_LIBRARY_PATH "$top/bin/drvhost" --format json read "tcp://127.0.0.1:$port" hr:0)
echo "$out" | grep '"value":4321' >/dev/null || fail "drvhost of the tarball read: $out"
echo "package install: ok ($(basename "$deb"), $(basename "$ddeb"), $(basename "$tgz"))"
