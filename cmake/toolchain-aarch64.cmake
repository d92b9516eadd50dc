# 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu).
# Test programs run under qemu-user with the target's libraries from the cross sysroot.
set(APPLIANCE_TARGET_TRIPLE aarch64-linux-gnu)
set(APPLIANCE_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
