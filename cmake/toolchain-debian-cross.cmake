# Shared body of the ARM toolchain files: they set APPLIANCE_TARGET_TRIPLE and APPLIANCE_QEMU first.
# Debian installs each cross compiler as <triple>-gcc and its target libraries under /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
if(APPLIANCE_TARGET_TRIPLE MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
endif()

set(CMAKE_C_COMPILER ${APPLIANCE_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${APPLIANCE_TARGET_TRIPLE}-g++)
set(CMAKE_STRIP ${APPLIANCE_TARGET_TRIPLE}-strip CACHE FILEPATH "Strip for the target")

set(APPLIANCE_SYSROOT /usr/${APPLIANCE_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${APPLIANCE_SYSROOT})
# Programs (ninja, qemu) come from the build machine; libraries and packages only from the target,
# so the host's libgtest or libbenchmark are never picked up for an ARM build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's test discovery run every test program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${APPLIANCE_QEMU};-L;${APPLIANCE_SYSROOT})

# The board's flash is small: let the linker drop every function and object nothing refers to. This
# halves the programs, since the statically linked C++ runtime brings whole objects along.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
