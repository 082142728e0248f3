# Cross-compiles toohot for Linux on another processor with Debian's cross
# compilers, and runs the tests under qemu's user-mode emulation.
#
#   cmake -B build-linux-aarch64 --toolchain "$PWD/cmake/linux-cross.cmake" -DTOOHOT_TARGET=aarch64
#
# TOOHOT_TARGET is one of aarch64, armhf, i686, riscv64, ppc64le and s390x.
set(CMAKE_SYSTEM_NAME Linux)

# try_compile reads this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOOHOT_TARGET)

# Each target: the processor as uname -m spells it, the GNU triplet, qemu's name.
set(toohot_targets
    aarch64=aarch64,aarch64-linux-gnu,aarch64
    armhf=armv7l,arm-linux-gnueabihf,arm
    i686=i686,i686-linux-gnu,i386
    riscv64=riscv64,riscv64-linux-gnu,riscv64
    ppc64le=ppc64le,powerpc64le-linux-gnu,ppc64le
    s390x=s390x,s390x-linux-gnu,s390x)
set(toohot_target ${toohot_targets})
list(FILTER toohot_target INCLUDE REGEX "^${TOOHOT_TARGET}=")
if(NOT TOOHOT_TARGET OR NOT toohot_target)
  string(REGEX REPLACE "=[^;]*" "" toohot_names "${toohot_targets}")
  string(REPLACE ";" ", " toohot_names "${toohot_names}")
  message(FATAL_ERROR "Set TOOHOT_TARGET to one of ${toohot_names}")
endif()
string(REGEX REPLACE "^[^=]*=" "" toohot_target "${toohot_target}")
string(REPLACE "," ";" toohot_target "${toohot_target}")
list(GET toohot_target 0 CMAKE_SYSTEM_PROCESSOR)
list(GET toohot_target 1 toohot_triplet)
list(GET toohot_target 2 toohot_qemu)

set(CMAKE_CXX_COMPILER ${toohot_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${toohot_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: a dynamic build finds the target's loader and libraries there.
find_program(TOOHOT_QEMU_${TOOHOT_TARGET} qemu-${toohot_qemu})
if(TOOHOT_QEMU_${TOOHOT_TARGET})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOOHOT_QEMU_${TOOHOT_TARGET}} -L /usr/${toohot_triplet})
else()
  message(STATUS "qemu-${toohot_qemu} was not found: the tests cannot run toohot here")
endif()
