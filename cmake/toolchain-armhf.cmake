# 32-bit ARM, hard float (Debian's arm-linux-gnueabihf cross compilers).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# 64-bit time_t and file offsets, so TIME values past 2038 convert as on 64-bit hosts.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# -Wno-psabi: the notes on the parameter passing change of GCC 7.1 matter only beside objects of older compilers.
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")
# The target's OpenSSL, unpacked by scripts/install-deps.sh cross; found by
# path at run time under qemu too.
set(VARNEL_CROSS_SSL /opt/varnel-cross/armhf)
string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${VARNEL_CROSS_SSL}/usr/include/arm-linux-gnueabihf")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${VARNEL_CROSS_SSL}/usr/include/arm-linux-gnueabihf")
# The build tree's run path only (CMakeLists.txt): installed files and packages keep none into this folder.
set(VARNEL_CROSS_RPATH ${VARNEL_CROSS_SSL}/usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${VARNEL_CROSS_SSL})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's libraries that other libraries need (libmosquitto's OpenSSL)
# are found by the emulated loader's path: a run path reaches only a
# program's own libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf;-E;LD_LIBRARY_PATH=${VARNEL_CROSS_RPATH})
