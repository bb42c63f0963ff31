# 32-bit MIPS, little-endian (Debian's mipsel-linux-gnu cross compilers).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
# 64-bit time_t and file offsets, so TIME values past 2038 convert as on 64-bit hosts.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# 64-bit atomics are library calls on 32-bit MIPS.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
# The target's OpenSSL, unpacked by scripts/install-deps.sh cross; found by
# path at run time under qemu too.
set(VARNEL_CROSS_SSL /opt/varnel-cross/mipsel)
string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${VARNEL_CROSS_SSL}/usr/include/mipsel-linux-gnu")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${VARNEL_CROSS_SSL}/usr/include/mipsel-linux-gnu")
# The build tree's run path only (CMakeLists.txt): installed files and packages keep none into this folder.
set(VARNEL_CROSS_RPATH ${VARNEL_CROSS_SSL}/usr/lib/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${VARNEL_CROSS_SSL})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's libraries that other libraries need (libmosquitto's OpenSSL)
# are found by the emulated loader's path: a run path reaches only a
# program's own libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel;-L;/usr/mipsel-linux-gnu;-E;LD_LIBRARY_PATH=${VARNEL_CROSS_RPATH})
