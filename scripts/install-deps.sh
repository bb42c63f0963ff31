#!/usr/bin/env bash
# Installs the packages the build and the tests need, when run as root on a
# machine that lacks them. Peers: pymodbus, socat, mbpoll, libmodbus, stunnel4.
# nlohmann-json is header-only, so the cross builds use the same package.
set -eu
need=()
cross=0
node_host=0
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
have_cmd help2man || need+=(help2man)
have_cmd man || need+=(man-db) # the package test renders the man pages
have_cmd lintian || need+=(lintian) # and checks the .deb
have_cmd file || need+=(file)       # CPack's -dbgsym split asks it which files are ELF
[ -d /usr/src/googletest ] || [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || need+=(libgtest-dev libgmock-dev)
have_cmd socat || need+=(socat)
have_cmd mbpoll || need+=(mbpoll)
have_cmd strace || need+=(strace)
[ -f /usr/include/modbus/modbus.h ] || need+=(libmodbus-dev)
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
[ -f /usr/include/toml++/toml.h ] || need+=(libtomlplusplus-dev)
[ -f /usr/include/mosquitto.h ] || need+=(libmosquitto-dev)
have_cmd nanopb_generator.py || need+=(nanopb) # the Sparkplug B payload's C, generated at build time
[ -f /usr/include/pb_encode.h ] || need+=(libnanopb-dev)
have_cmd mosquitto || [ -x /usr/sbin/mosquitto ] || need+=(mosquitto) # the gateway's tests and bench
have_cmd mosquitto_sub || need+=(mosquitto-clients)
have_cmd openssl || need+=(openssl)
have_cmd stunnel4 || need+=(stunnel4)
/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1 || need+=(python3-pymodbus)
for group in "$@"; do
  case "$group" in
    cross)
      have_cmd arm-linux-gnueabihf-g++ || need+=(g++-arm-linux-gnueabihf)
      have_cmd mipsel-linux-gnu-g++ || need+=(g++-mipsel-linux-gnu)
      have_cmd qemu-arm || need+=(qemu-user)
      cross=1
      ;;
    fuzz)
      have_cmd clang++ || need+=(clang)
      ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
      ;;
    format)
      have_cmd clang-format-14 || need+=(clang-format-14)
      ;;
    node)
      # The Sparkplug B host of the gateway's program test: npm's mqtt and
      # sparkplug-payload under the build folder (BUILD_DIR, default build).
      have_cmd npm || need+=(npm)
      node_host=1
      ;;
    bench)
      have_cmd valgrind || need+=(valgrind)
      [ -x /usr/bin/time ] || need+=(time)
      have_cmd wirefilter || need+=(vde2)
      ;;
  esac
done

# The targets' OpenSSL, libmosquitto and nanopb's runtime (the gateway;
# toml++ is used header-only, the Sparkplug B C is generated on the host), unpacked from Debian's armhf and mipsel packages into
# a root of its own per target (cmake/toolchain-*.cmake look there). dpkg
# cannot install them beside the host's libssl when the versions differ, and a
# port may lack the host's latest security update.
CROSS_ROOT=/opt/varnel-cross
cross_ssl=()
if [ "$cross" = 1 ]; then
  for t in armhf:arm-linux-gnueabihf mipsel:mipsel-linux-gnu; do
    lib="$CROSS_ROOT/${t%%:*}/usr/lib/${t#*:}"
    [ -f "$lib/libssl.so" ] && [ -f "$lib/libmosquitto.so" ] && [ -f "$lib/libprotobuf-nanopb.a" ] ||
      cross_ssl+=("${t%%:*}")
  done
fi

install_node_host() {
  [ "$node_host" = 1 ] && have_cmd npm || return 0
  dir="${BUILD_DIR:-build}/node-host"
  [ -d "$dir/node_modules/mqtt" ] && [ -d "$dir/node_modules/sparkplug-payload" ] && return 0
  mkdir -p "$dir"
  npm install --silent --no-audit --no-fund --prefix "$dir" mqtt@5 sparkplug-payload@1.0.3 ||
    echo "npm could not install mqtt and sparkplug-payload into $dir: the Sparkplug host test skips" >&2
}

if [ ${#need[@]} -eq 0 ] && [ ${#cross_ssl[@]} -eq 0 ]; then
  install_node_host
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "missing packages (install them as root): ${need[*]} ${cross_ssl[*]/%/ OpenSSL+libmosquitto+nanopb}" >&2
  install_node_host
  exit 0
fi
for arch in "${cross_ssl[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -qq
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
for arch in "${cross_ssl[@]}"; do
  echo "unpacking OpenSSL, libmosquitto and nanopb for $arch into $CROSS_ROOT/$arch"
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq "libssl-dev:$arch" "libssl3:$arch" "libmosquitto-dev:$arch" \
    "libmosquitto1:$arch" "libnanopb-dev:$arch" 2>/dev/null)
  mkdir -p "$CROSS_ROOT/$arch"
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$CROSS_ROOT/$arch"; done
  rm -rf "$tmp"
done
install_node_host
