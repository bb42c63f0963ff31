#!/usr/bin/env bash
# Installs the packages the build and the tests need, when run as root on a
# machine that lacks them. Peers: pymodbus, socat, mbpoll, libmodbus.
set -eu
need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
[ -d /usr/src/googletest ] || [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || need+=(libgtest-dev libgmock-dev)
have_cmd socat || need+=(socat)
have_cmd mbpoll || need+=(mbpoll)
have_cmd strace || need+=(strace)
[ -f /usr/include/modbus/modbus.h ] || need+=(libmodbus-dev)
/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1 || need+=(python3-pymodbus)
for group in "$@"; do
  case "$group" in
    cross)
      have_cmd arm-linux-gnueabihf-g++ || need+=(g++-arm-linux-gnueabihf)
      have_cmd mipsel-linux-gnu-g++ || need+=(g++-mipsel-linux-gnu)
      have_cmd qemu-arm || need+=(qemu-user)
      ;;
    fuzz)
      have_cmd clang++ || need+=(clang)
      ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
      ;;
    bench)
      have_cmd valgrind || need+=(valgrind)
      ;;
  esac
done
if [ ${#need[@]} -eq 0 ]; then exit 0; fi
if [ "$(id -u)" != 0 ]; then
  echo "missing packages (install them as root): ${need[*]}" >&2
  exit 0
fi
echo "installing: ${need[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
