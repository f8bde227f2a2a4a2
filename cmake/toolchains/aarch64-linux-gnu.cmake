# 64-bit ARM Linux (Debian arm64).
set(Q7_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(Q7_QEMU_NAME qemu-aarch64)
set(Q7_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
