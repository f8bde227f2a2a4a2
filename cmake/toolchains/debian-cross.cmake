# Shared part of the cross toolchain files: Debian's cross compiler for Q7_TARGET_TRIPLE, its
# target libraries under /usr/<triple>, and qemu-user to run what was built. The including
# file sets Q7_TARGET_TRIPLE, CMAKE_SYSTEM_PROCESSOR, Q7_QEMU_NAME and Q7_DEB_ARCH.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${Q7_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${Q7_TARGET_TRIPLE}-g++)

# Libraries, headers and CMake packages come from the target's tree only, never from the
# build machine's; programs (qemu, dpkg tools) come from the build machine.
set(Q7_TARGET_ROOT /usr/${Q7_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${Q7_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user. -L lets qemu find the target's dynamic loader and C
# library; binfmt_misc is not needed. The tests get the same prefix to spawn the programs.
# An emulator given on the command line is kept.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(Q7_QEMU ${Q7_QEMU_NAME} NO_CMAKE_FIND_ROOT_PATH)
  if(Q7_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${Q7_QEMU} -L ${Q7_TARGET_ROOT})
  endif()
endif()

# Where dpkg-shlibdeps finds the target's libraries for the Depends of the package.
set(Q7_SHLIBDEPS_DIRS ${Q7_TARGET_ROOT}/lib)
