# The control unit: 32-bit ARM, hard-float ABI (Debian armhf).
set(Q7_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(Q7_QEMU_NAME qemu-arm)
set(Q7_DEB_ARCH armhf)
# GCC notes on every std::vector iterator that parameter passing changed in GCC 7.1; all code
# here is built with one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
