# Makes the Debian package of a build and checks it with dpkg-deb and lintian: its control
# fields, that it installs exactly the programs under /usr/bin as executables for the build's
# target with their manual pages, copyright and changelog, that its Depends fits the way they
# are linked, that the changelog names the package's version, that lintian reports no error
# and no warning, and that the packaged programs run, the station with its unit's command line.
# Run by CTest as `cmake -D... -P Q7PackageTest.cmake`; the -D values are set in
# cmake/Q7Packaging.cmake.
cmake_minimum_required(VERSION 3.25)

# PROGRAMS and EMULATOR come comma-separated.
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
string(REPLACE "," ";" EMULATOR "${EMULATOR}")

function(fail text)
  message(FATAL_ERROR "package test: ${text}")
endfunction()

function(run_checked out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    fail("`${cmd}` failed (${rc}):\n${out}${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The ELF machine field (bytes 18-19) of a file, or "" for a file that is no ELF program.
function(elf_machine file out_var)
  file(READ "${file}" head LIMIT 20 HEX)
  if(head MATCHES "^7f454c46")
    string(SUBSTRING "${head}" 36 4 machine)
    set(${out_var} "${machine}" PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}")
run_checked(cpack_out "${CPACK_COMMAND}" --config "${CPACK_CONFIG}" -G DEB -B "${OUT_DIR}")
file(GLOB debs "${OUT_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  fail("expected one .deb in ${OUT_DIR}, found ${count}:\n${cpack_out}")
endif()
set(expected_deb "${OUT_DIR}/${PACKAGE_NAME}_${PACKAGE_VERSION}_${PACKAGE_ARCH}.deb")
if(NOT debs STREQUAL expected_deb)
  fail("package file ${debs}, expected ${expected_deb}")
endif()

# Control fields.
foreach(field Package Version Architecture Maintainer Description Depends)
  run_checked(value dpkg-deb --field "${debs}" ${field})
  string(STRIP "${value}" value)
  set(field_${field} "${value}")
endforeach()
if(NOT field_Package STREQUAL PACKAGE_NAME)
  fail("Package is '${field_Package}', expected '${PACKAGE_NAME}'")
endif()
if(NOT field_Version STREQUAL PACKAGE_VERSION)
  fail("Version is '${field_Version}', expected '${PACKAGE_VERSION}'")
endif()
if(NOT field_Architecture STREQUAL PACKAGE_ARCH)
  fail("Architecture is '${field_Architecture}', expected '${PACKAGE_ARCH}'")
endif()
if(NOT field_Maintainer MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  fail("Maintainer '${field_Maintainer}' is not 'Name <address>'")
endif()
if(NOT field_Description MATCHES "^[^\n]+\n .+q7-upgrade")
  fail("Description needs a summary line and a long text naming q7-upgrade:\n${field_Description}")
endif()
# postinst makes the group with addgroup.
if(NOT field_Depends MATCHES "(^|, )adduser(,|$)")
  fail("Depends '${field_Depends}' lacks adduser, which postinst uses")
endif()
if(STATIC)
  if(NOT field_Depends STREQUAL "adduser")
    fail("static programs need no shared libraries, yet Depends is '${field_Depends}'")
  endif()
else()
  if(NOT field_Depends MATCHES "(^|, )libc6 \\(>= [0-9.]+\\)")
    fail("Depends '${field_Depends}' lacks a versioned libc6")
  endif()
  # Names of the build machine's cross packages or architecture qualifiers mean nothing on
  # the control unit.
  if(field_Depends MATCHES "-cross|:${PACKAGE_ARCH}")
    fail("Depends '${field_Depends}' names build-machine packages")
  endif()
endif()

# Contents: the programs in /usr/bin, executable; their manual pages; the copyright and
# changelog; the station's unit, the udev rule and the logrotate file; nothing else but
# directories, among them the folders of the documented paths.
set(doc_dir "/usr/share/doc/${PACKAGE_NAME}")
set(expected_files "${doc_dir}/copyright" "${doc_dir}/changelog.gz")
set(executables "")
if(STATIC)
  list(APPEND expected_files "/usr/share/lintian/overrides/${PACKAGE_NAME}")
endif()
set(udev_rule "/lib/udev/rules.d/60-q7-control-unit.rules")
set(logrotate "/etc/logrotate.d/${PACKAGE_NAME}")
list(APPEND expected_files "/lib/systemd/system/q7-station.service" "${udev_rule}" "${logrotate}")
set(expected_dirs /var/log/q7 /var/lib/q7-control-unit /var/lib/prometheus/node-exporter)
foreach(p IN LISTS PROGRAMS)
  list(APPEND expected_files "/usr/bin/${p}" "/usr/share/man/man1/${p}.1.gz")
  list(APPEND executables "/usr/bin/${p}")
endforeach()
run_checked(listing dpkg-deb --contents "${debs}")
string(REPLACE "\n" ";" lines "${listing}")
set(files "")
foreach(line IN LISTS lines)
  if(line MATCHES "^-([rwx-]+) .* \\./(.+)$")
    set(mode "${CMAKE_MATCH_1}")
    set(path "/${CMAKE_MATCH_2}")
    if(path IN_LIST executables)
      set(expected_mode rwxr-xr-x)
    else()
      set(expected_mode rw-r--r--)
    endif()
    if(NOT mode STREQUAL expected_mode)
      fail("${path} has mode ${mode}, expected ${expected_mode}")
    endif()
    list(APPEND files "${path}")
  elseif(line MATCHES "^d.* \\./(.+)/$")
    list(REMOVE_ITEM expected_dirs "/${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    fail("unexpected entry in the package: ${line}")
  endif()
endforeach()
if(expected_dirs)
  fail("the package makes no folder ${expected_dirs}")
endif()
list(SORT files)
list(SORT expected_files)
list(JOIN files " " files)
list(JOIN expected_files " " expected_files)
if(NOT files STREQUAL expected_files)
  fail("the package holds '${files}', expected '${expected_files}'")
endif()

# The packaged programs are built for the same machine as the build's q7-upgrade, and each
# starts: on a machine without the FPGA it reports the failed start-up and exits 1.
set(root "${OUT_DIR}/root")
run_checked(ignored dpkg-deb --extract "${debs}" "${root}")
elf_machine("${REFERENCE}" reference_machine)
foreach(p IN LISTS PROGRAMS)
  elf_machine("${root}/usr/bin/${p}" machine)
  if(NOT machine OR NOT machine STREQUAL reference_machine)
    fail("/usr/bin/${p} is not a program for the build's target (ELF machine '${machine}', \
expected '${reference_machine}')")
  endif()
endforeach()
# The station runs with the command line of the package's unit, its paths taken under the
# unpacked package: the unit's options are the station's and its log's and metrics' folders
# are the package's (a refused option or a missing folder ends it with 64 before the FPGA).
file(STRINGS "${root}/lib/systemd/system/q7-station.service" exec_start REGEX "^ExecStart=")
if(NOT exec_start MATCHES "^ExecStart=/usr/bin/q7-station( .*)?$")
  fail("the station's unit does not start /usr/bin/q7-station: '${exec_start}'")
endif()
string(STRIP "${CMAKE_MATCH_1}" unit_args)
string(REPLACE "=/var/" "=${root}/var/" unit_args "${unit_args}")
separate_arguments(unit_args UNIX_COMMAND "${unit_args}")
if(NOT EXISTS /dev/axi_fpga_dev)
  # The programs take the unit's lock in /run/lock. Where this machine gives the test a mount
  # namespace of its own, that folder is one of the test's, so that nothing is left behind;
  # elsewhere it is shared with the test suites' runs, and a moment's wait for the lock is
  # enough.
  set(own_run_lock)
  execute_process(COMMAND unshare --mount --map-root-user /bin/true RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    file(MAKE_DIRECTORY "${OUT_DIR}/run-lock")
    set(own_run_lock unshare --mount --map-root-user /bin/sh -c
                     "mount --bind \"$0\" /run/lock && exec \"$@\"" "${OUT_DIR}/run-lock")
  endif()
  foreach(p IN LISTS PROGRAMS)
    set(args "--wait-lock=30")
    if(p STREQUAL "q7-station")
      list(APPEND args ${unit_args})
    endif()
    execute_process(COMMAND ${own_run_lock} ${EMULATOR} "${root}/usr/bin/${p}" ${args}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    # Exit 66: a program that checks the image first finds none on this machine.
    if(NOT (rc EQUAL 1 AND out MATCHES "\n--- cgpu_init fail\n$") AND NOT rc EQUAL 66)
      list(JOIN args " " shown)
      fail("the packaged ${p} ${shown} exited with '${rc}' and printed:\n${out}${err}")
    endif()
  endforeach()
endif()
# The group q7 and what it is given: postinst makes it as a system group and gives it the
# folders, the udev rule gives it the FPGA's two devices and the LCD, the logrotate file
# (a conffile, as every file in /etc) renames the station's log and never truncates a copy.
run_checked(ignored dpkg-deb --control "${debs}" "${OUT_DIR}/control")
file(READ "${OUT_DIR}/control/postinst" postinst)
if(NOT postinst MATCHES "addgroup [^\n]*--system q7\n"
   OR NOT postinst MATCHES "/var/log/q7 /var/lib/q7-control-unit")
  fail("postinst does not make the system group q7 and give it the folders:\n${postinst}")
endif()
file(READ "${root}${udev_rule}" rule)
foreach(device axi_fpga_dev fpga_mem quarvel-lcd)
  if(NOT rule MATCHES "KERNEL==\"${device}\", GROUP=\"q7\", MODE=\"0660\"")
    fail("${udev_rule} does not give /dev/${device} to the group q7:\n${rule}")
  endif()
endforeach()
file(STRINGS "${OUT_DIR}/control/conffiles" conffiles)
if(NOT conffiles STREQUAL logrotate)
  fail("the conffiles are '${conffiles}', expected '${logrotate}'")
endif()
file(READ "${root}${logrotate}" rotation)
string(REGEX REPLACE "#[^\n]*" "" rotation "${rotation}")
if(NOT rotation MATCHES "^[ \t\n]*/var/log/q7/station.jsonl {"
   OR rotation MATCHES "copytruncate" OR NOT rotation MATCHES "delaycompress")
  fail("${logrotate} must rotate the station's log by renaming it, compressed a rotation later:\n\
${rotation}")
endif()

# The newest changelog entry is the package's version: a release that forgets its entry
# would ship the last release's notes under the new number.
file(STRINGS "${CHANGELOG}" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${PACKAGE_NAME} \\(([^)]+)\\) ")
  fail("${CHANGELOG} does not start with an entry for ${PACKAGE_NAME}: '${changelog_head}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PACKAGE_VERSION)
  fail("the newest changelog entry is ${CMAKE_MATCH_1}, the package's version ${PACKAGE_VERSION}")
endif()

# Debian's own checks: no error and no warning (informational tags may stay).
if(NOT LINTIAN)
  fail("lintian not found (Debian package lintian; scripts/install-deps installs it)")
endif()
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning "${debs}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("lintian on ${debs} exited with ${rc}:\n${out}${err}")
endif()

message(STATUS "package test: ${debs} holds ${files}; Depends: ${field_Depends}")
