# Test and simulator dependencies for a cross build. Debian's libgtest-dev ships only the
# build machine's libraries, but also the sources under /usr/src/googletest, which are built
# here with the target's compiler: this needs no foreign architecture in dpkg (multiarch
# libgtest-dev:armhf would), and serves the static build as well. nlohmann-json is header-only and architecture-independent,
# and Debian's cross compilers search /usr/include, so its own package file serves as it is.
# find_package() looks in CMAKE_FIND_PACKAGE_REDIRECTS_DIR before anything else, so the
# existing find_package(GTest) and find_package(nlohmann_json) calls find these.

set(Q7_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(Q7_BUILD_TESTS AND Q7_BUILD_SIM)
  # Test discovery already runs the test program while building.
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "The tests of a cross build run under an emulator: install qemu-user, "
                        "or configure with -DQ7_BUILD_TESTS=OFF")
  endif()
  if(NOT EXISTS ${Q7_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${Q7_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${Q7_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own CMake files define GTest::gtest, GTest::gtest_main, GTest::gmock, ...
  if(NOT TARGET GTest::gtest_main)
    message(FATAL_ERROR "${Q7_GTEST_SOURCE_DIR} does not define GTest::gtest_main")
  endif()
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
       "# GoogleTest built from source for the target (cmake/Q7TargetDeps.cmake).\n"
       "set(GTest_FOUND TRUE)\n")
endif()

# The programs write their result file with nlohmann-json, the simulator its report.
if(TRUE)
  find_file(Q7_NLOHMANN_JSON_CONFIG nlohmann_jsonConfig.cmake NO_CMAKE_FIND_ROOT_PATH
            PATHS /usr/share/cmake/nlohmann_json /usr/lib/cmake/nlohmann_json)
  if(NOT Q7_NLOHMANN_JSON_CONFIG)
    message(FATAL_ERROR "nlohmann_jsonConfig.cmake not found (Debian package nlohmann-json3-dev)")
  endif()
  get_filename_component(_q7_json_dir ${Q7_NLOHMANN_JSON_CONFIG} DIRECTORY)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config.cmake
       "include(\"${Q7_NLOHMANN_JSON_CONFIG}\")\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config-version.cmake
       "include(\"${_q7_json_dir}/nlohmann_jsonConfigVersion.cmake\")\n")
endif()
