# What `cmake --install` puts under the prefix, and the Debian package made by cpack.
# Components: "programs" (q7-upgrade, q7-board-test, q7-station, their manual pages, the
# copyright and changelog) under the prefix; "system", the files of the control unit's system
# at their fixed places (the station's unit, the udev rule, the logrotate file, the programs'
# folders), which a plain install to a prefix leaves out; "simulator" (q7-sim) for a PC. The
# package holds "programs" under /usr and "system", with the scripts that make the group q7.

set(Q7_PACKAGE_PROGRAMS q7-upgrade q7-board-test q7-station)

# Manual pages, copyright and changelog (packaging/): what Debian's policy asks of a package.
# The pages and the changelog go compressed with gzip -9n, which keeps no name or time, so the
# same sources give the same bytes.
find_program(Q7_GZIP gzip REQUIRED)
set(Q7_DOC_DIR share/doc/q7-control-unit)
set(_q7_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_q7_gzipped "")
function(q7_gzip source output)
  get_filename_component(_name ${output} NAME_WLE)
  set(_copy ${CMAKE_BINARY_DIR}/packaging/${_name})
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_copy}
                     COMMAND ${Q7_GZIP} -9nf ${_copy}
                     DEPENDS ${source} VERBATIM)
  set(_q7_gzipped ${_q7_gzipped} ${output} PARENT_SCOPE)
endfunction()
foreach(p IN LISTS Q7_PACKAGE_PROGRAMS)
  set(_page ${CMAKE_BINARY_DIR}/packaging/${p}.1.gz)
  q7_gzip(${_q7_packaging}/man/${p}.1 ${_page})
  install(FILES ${_page} DESTINATION share/man/man1 COMPONENT programs)
endforeach()
q7_gzip(${_q7_packaging}/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(q7-packaging-docs ALL DEPENDS ${_q7_gzipped})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${_q7_packaging}/debian/copyright
        DESTINATION ${Q7_DOC_DIR} COMPONENT programs)
# The bench station's unit; the package does not enable it.
install(FILES ${_q7_packaging}/systemd/q7-station.service DESTINATION /lib/systemd/system
        COMPONENT system)
# The FPGA's devices and the front panel for the group q7.
install(FILES ${_q7_packaging}/udev/60-q7-control-unit.rules DESTINATION /lib/udev/rules.d
        COMPONENT system)
install(FILES ${_q7_packaging}/logrotate/q7-control-unit DESTINATION /etc/logrotate.d
        COMPONENT system)
# The folders of the documented paths: the logs (the station's default log, the examples'
# result files), the state folder of the fleet rollout's results, and node_exporter's textfile
# folder, where the station's unit writes its metrics (shared with prometheus-node-exporter).
foreach(dir /var/log/q7 /var/lib/q7-control-unit /var/lib/prometheus/node-exporter)
  install(DIRECTORY DESTINATION ${dir} COMPONENT system)
endforeach()
if(Q7_STATIC)
  # Lintian calls a static program in a Debian package an error; here it is the point of the
  # build, and the override says so where lintian looks for it.
  install(FILES ${_q7_packaging}/debian/lintian-overrides.static
          DESTINATION share/lintian/overrides COMPONENT programs RENAME q7-control-unit)
endif()

# The architecture comes from the toolchain file; a native build asks dpkg.
if(NOT Q7_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE Q7_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(Q7_PACKAGE_MAINTAINER "Q7 control unit developers <q7-dev@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME q7-control-unit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(_q7_about "The programs of the control unit of a Q7 hash board, the small ARM computer\n"
              "beside the board's FPGA. q7-upgrade upgrades the firmware of the board's\n"
              "TQ7251 chips from /usr/bin/tq7251_v3.bin. q7-board-test tests the hash board.\n"
              "q7-station flashes and tests boards one after another on a bench.\n"
              "The programs need access to /dev/axi_fpga_dev and /dev/fpga_mem, which\n"
              "the package gives to the members of its group q7.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${_q7_about})
set(CPACK_PACKAGE_CONTACT "${Q7_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs system)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${Q7_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# postinst makes the group q7 (with adduser, hence the dependency in Q7CPackProject.cmake.in)
# and gives it the folders; postrm removes the logs on purge. The logrotate file is a conffile.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_q7_packaging}/debian/postinst
    ${_q7_packaging}/debian/postrm ${_q7_packaging}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Depends is computed when cpack runs, from the built programs (cmake/Q7CPackProject.cmake.in).
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS cannot be used for a cross build: Debian's cross
# libraries would give dependencies on packages such as libgcc-s1-armhf-cross.
set(Q7_PACKAGE_PROGRAMS_FILE ${CMAKE_BINARY_DIR}/q7-package-programs.txt)
list(TRANSFORM Q7_PACKAGE_PROGRAMS REPLACE ".+" "$<TARGET_FILE:\\0>" OUTPUT_VARIABLE _q7_files)
list(JOIN _q7_files "\n" _q7_files)
file(GENERATE OUTPUT ${Q7_PACKAGE_PROGRAMS_FILE} CONTENT "${_q7_files}\n")
string(REGEX MATCH "^[0-9]+" Q7_CXX_COMPILER_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/Q7CPackProject.cmake.in
               ${CMAKE_BINARY_DIR}/Q7CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/Q7CPackProject.cmake)
include(CPack)

# The package test makes the package, checks it with dpkg-deb and lintian; it runs on the
# build machine and starts the packaged q7-upgrade through the emulator of a cross build.
find_program(Q7_DPKG_DEB dpkg-deb)
find_program(Q7_LINTIAN lintian)
if(Q7_BUILD_TESTS AND Q7_BUILD_SIM AND Q7_DPKG_DEB)
  # Lists go comma-separated: a ';' would split the test's command line.
  list(JOIN Q7_PACKAGE_PROGRAMS "," _q7_programs)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "," _q7_emulator)
  add_test(NAME package.deb
           COMMAND ${CMAKE_COMMAND}
                   -DCPACK_COMMAND=${CMAKE_CPACK_COMMAND}
                   -DCPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
                   -DOUT_DIR=${CMAKE_BINARY_DIR}/package-test
                   -DPACKAGE_NAME=${CPACK_DEBIAN_PACKAGE_NAME}
                   -DPACKAGE_VERSION=${PROJECT_VERSION}
                   -DPACKAGE_ARCH=${Q7_DEB_ARCH}
                   "-DPROGRAMS=${_q7_programs}"
                   -DREFERENCE=$<TARGET_FILE:q7-upgrade>
                   -DSTATIC=${Q7_STATIC}
                   "-DEMULATOR=${_q7_emulator}"
                   -DLINTIAN=${Q7_LINTIAN}
                   -DCHANGELOG=${_q7_packaging}/debian/changelog
                   -P ${CMAKE_CURRENT_LIST_DIR}/Q7PackageTest.cmake)
endif()

# The station's unit: its sandbox rated by systemd-analyze (a figure below 4.0, printed) and
# still open to the devices of the FPGA and the LCD and to the station's outputs.
find_program(Q7_SYSTEMD_ANALYZE systemd-analyze)
if(Q7_BUILD_TESTS AND Q7_BUILD_SIM)
  if(NOT Q7_SYSTEMD_ANALYZE)
    set(Q7_SYSTEMD_ANALYZE "")
  endif()
  set(_q7_device_sources ${PROJECT_SOURCE_DIR}/src/fpga/fpga.h ${PROJECT_SOURCE_DIR}/src/panel/lcd.h)
  list(JOIN _q7_device_sources "," _q7_device_sources)
  add_test(NAME package.unit-security
           COMMAND ${CMAKE_COMMAND} -DANALYZE=${Q7_SYSTEMD_ANALYZE}
                   -DUNIT=${_q7_packaging}/systemd/q7-station.service
                   "-DSOURCES=${_q7_device_sources}"
                   -P ${CMAKE_CURRENT_LIST_DIR}/Q7UnitSecurityTest.cmake)
  set_tests_properties(package.unit-security PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()
