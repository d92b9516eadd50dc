# 32-bit ARM, hard float, with Debian's cross compiler (g++-arm-linux-gnueabihf).
# Test programs run under qemu-user with the target's libraries from the cross sysroot.
set(APPLIANCE_TARGET_TRIPLE arm-linux-gnueabihf)
set(APPLIANCE_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
