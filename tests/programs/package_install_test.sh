#!/usr/bin/env bash
# The amd64 packages as an integrator gets them: packed by CPack; every .deb
# and -dbgsym .ddeb passes lintian with no error and no warning but the
# ldconfig calls, the .ddebs list their installed files in md5sums and share
# their package's copyright; Depends carry the versions dpkg-shlibdeps finds
# in the binaries, and the base package needs no MQTT library; unpacked into
# a scratch root its drvhost reads from its mbsim with its own plug-in from
# the private library folder and says that the gateway is not in it, the
# gateway package's drvhost-gateway checks a plant file; the binaries are
# stripped with their symbols in the -dbgsym packages, and both man pages
# render; the tarball unpacks into one folder with bin/, lib/ and share/ and
# runs from there too.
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
ddeb=$(ls "$work"/out/varnelmodbus-dbgsym_*_amd64.ddeb)
gwdeb=$(ls "$work"/out/varnelmodbus-gateway_*_amd64.deb)
gwddeb=$(ls "$work"/out/varnelmodbus-gateway-dbgsym_*_amd64.ddeb)
tgz=$(ls "$work"/out/varnelmodbus-*-amd64.tar.gz)
dpkg-deb -I "$deb" | grep "Architecture: amd64" >/dev/null
dpkg-deb -I "$ddeb" | grep "Package: varnelmodbus-dbgsym" >/dev/null
dpkg-deb -I "$gwddeb" | grep "Package: varnelmodbus-gateway-dbgsym" >/dev/null

if command -v lintian >/dev/null; then
  timeout 120 lintian --tag-display-limit 0 "$deb" "$ddeb" "$gwdeb" "$gwddeb" >"$work/lintian.txt" 2>&1 || true
  if grep -E '^[EW]: ' "$work/lintian.txt" | grep -v ': maintscript-calls-ldconfig '; then
    fail "lintian finds errors or warnings in the packages"
  fi
else
  echo "lintian is not installed (scripts/install-deps.sh installs it)"; exit 1
fi

# Depends: what dpkg-shlibdeps gives for the same binaries (the kit's own
# libraries are the base package's); the gateway's on the base package's version.
mkdir -p "$work/shlibs/debian"
printf 'Source: varnelmodbus\n\nPackage: varnelmodbus\nArchitecture: any\n' >"$work/shlibs/debian/control"
shlibdeps() {
  (cd "$work/shlibs" && dpkg-shlibdeps -O -l"$build" "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}
version=$(dpkg-deb -f "$deb" Version)
base_want=$(shlibdeps "$build/base/drvhost" "$build/mbsim" "$build"/libvarnelmodbus.so "$build"/libmorrow.so \
            "$build"/libtessel.so)
base_have=$(dpkg-deb -f "$deb" Depends)
[ "$base_have" = "$base_want" ] || fail "varnelmodbus Depends '$base_have', dpkg-shlibdeps '$base_want'"
gw_want="$(shlibdeps "$build/drvhost-gateway"), varnelmodbus (= $version)"
gw_have=$(dpkg-deb -f "$gwdeb" Depends)
[ "$gw_have" = "$gw_want" ] || fail "varnelmodbus-gateway Depends '$gw_have', dpkg-shlibdeps '$gw_want'"
echo "$base_have" | grep -E 'libc6 \(>= 2\.[0-9]+\)' | grep -E 'libssl3 \(>= 3' >/dev/null || fail "Depends without versions: $base_have"
if echo "$base_have" | grep -q mosquitto; then fail "the base package needs libmosquitto: $base_have"; fi
echo "$gw_have" | grep -q 'libmosquitto1 (>= ' || fail "the gateway package does not depend on libmosquitto1: $gw_have"
dpkg-deb -f "$deb" Suggests | grep -qx varnelmodbus-gateway || fail "the base package does not suggest the gateway"

# The -dbgsym packages: md5sums of the installed paths, each of them right.
for d in "$ddeb" "$gwddeb"; do
  rm -rf "$work/dbg"
  dpkg-deb -R "$d" "$work/dbg"
  if grep -F "$build" "$work/dbg/DEBIAN/md5sums"; then fail "$(basename "$d") lists build-tree paths"; fi
  (cd "$work/dbg" && md5sum --quiet -c DEBIAN/md5sums) || fail "$(basename "$d"): md5sums do not match"
  [ "$(grep -c '\.debug$' "$work/dbg/DEBIAN/md5sums")" -ge 1 ] || fail "$(basename "$d") lists no symbols"
done

# The base package alone: no MQTT library wanted, and the gateway named as missing.
dpkg -x "$deb" "$work/base"
for f in bin/drvhost bin/mbsim lib/varnelmodbus/libvarnelmodbus.so lib/varnelmodbus/libmorrow.so \
         lib/varnelmodbus/libtessel.so; do
  if readelf -d "$work/base/usr/$f" | grep -F NEEDED | grep -q mosquitto; then
    fail "the base package's /usr/$f needs libmosquitto"
  fi
done
set +e
"$work/base/usr/bin/drvhost" gateway /nonexistent.toml >"$work/gw.out" 2>&1
rc=$?
set -e
[ "$rc" = 2 ] && grep -q "built without the gateway" "$work/gw.out" \
  || fail "base drvhost gateway: exit $rc, $(cat "$work/gw.out")"

dpkg -x "$deb" "$work/root"
dpkg -x "$ddeb" "$work/root"
dpkg -x "$gwdeb" "$work/root"
dpkg -x "$gwddeb" "$work/root"
dpkg -x "$deb" "$work/root"
dpkg -x "$ddeb" "$work/root"
usr=$work/root/usr
priv=lib/varnelmodbus
for f in bin/drvhost bin/mbsim $priv/libvarnelmodbus.so $priv/libmorrow.so $priv/libtessel.so \
         include/varnelmodbus/driverapi.h include/varnelmodbus/morrow.h \
         share/man/man1/drvhost.1.gz share/man/man1/mbsim.1.gz share/doc/varnelmodbus/operations.md \
         bin/drvhost-gateway share/man/man1/drvhost-gateway.1.gz share/doc/varnelmodbus-gateway/copyright \
         share/doc/varnelmodbus-dbgsym/copyright share/doc/varnelmodbus-gateway-dbgsym/changelog.gz \
         share/doc/varnelmodbus/copyright share/doc/varnelmodbus/changelog.gz \
         lib/systemd/system/varnelmodbus-gateway.service share/doc/varnelmodbus/examples/plant.toml \
         share/doc/varnelmodbus/gateway.md; do
  [ -e "$usr/$f" ] || fail "missing in the package: /usr/$f"
done
# No generic library names straight in /usr/lib.
if ls "$usr"/lib/*.so >/dev/null 2>&1; then fail "libraries in /usr/lib: $(ls "$usr"/lib/*.so)"; fi
for f in bin/drvhost bin/drvhost-gateway bin/mbsim $priv/libvarnelmodbus.so $priv/libmorrow.so $priv/libtessel.so; do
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
# The page's key table is what the installed driver knows (the man_page test checks each key).
"$usr/bin/drvhost" keys | awk '{print $1}' >"$work/keys.txt"
[ "$(wc -l <"$work/keys.txt")" -gt 40 ] || fail "drvhost keys lists too few keys"
while read -r key; do
  grep -E "^ +$key \(" "$work/drvhost.txt" >/dev/null || fail "drvhost(1) lacks the setting key $key"
done <"$work/keys.txt"
MANWIDTH=80 timeout 30 man -l "$usr/share/man/man1/drvhost-gateway.1.gz" 2>/dev/null | grep -q '^SYNOPSIS' \
  || fail "man drvhost-gateway does not render drvhost(1)"
(cd / && timeout 20 env -u LD_LIBRARY_PATH "$usr/bin/drvhost-gateway" gateway --check \
  "$usr/share/doc/varnelmodbus/examples/plant.toml") | grep -q ': ok$' || fail "installed drvhost-gateway --check fails"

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
echo "package install: ok ($(basename "$deb"), $(basename "$ddeb"), $(basename "$gwdeb"), $(basename "$gwddeb"), $(basename "$tgz"))"
