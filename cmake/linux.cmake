# Builds toohot for one Linux target of linux-targets.table with Debian's
# compilers: cross-compiled where the target is not this machine's processor,
# and then tested under qemu's user-mode emulation.
#
#   cmake -B build-linux-TARGET --toolchain "$PWD/cmake/linux.cmake" -DTOOHOT_TARGET=TARGET
#
# or, the same, cmake --preset linux-TARGET.

# try_compile reads this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOOHOT_TARGET)

include(${CMAKE_CURRENT_LIST_DIR}/LinuxTargets.cmake)
toohot_linux_target(target "${TOOHOT_TARGET}")
if(NOT TOOHOT_TARGET OR NOT toohot_target_target)
  string(REPLACE ";" ", " toohot_names "${toohot_linux_targets}")
  message(FATAL_ERROR "Set TOOHOT_TARGET to one of ${toohot_names}")
endif()

set(CMAKE_CXX_COMPILER ${toohot_target_triplet}-g++)
if(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL toohot_target_processor)
  return()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${toohot_target_processor})
set(CMAKE_FIND_ROOT_PATH /usr/${toohot_target_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: a dynamic build finds the target's loader and libraries there.
find_program(TOOHOT_QEMU_${TOOHOT_TARGET} qemu-${toohot_target_qemu})
if(TOOHOT_QEMU_${TOOHOT_TARGET})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOOHOT_QEMU_${TOOHOT_TARGET}} -L /usr/${toohot_target_triplet})
else()
  message(STATUS "qemu-${toohot_target_qemu} was not found: the tests cannot run toohot here")
endif()
