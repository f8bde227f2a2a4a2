# Checks the station's systemd unit: `systemd-analyze security --offline=true` rates its
# sandbox "OK" (an exposure below 4.0) and prints the figure, `systemd-analyze verify` finds
# nothing wrong in it (but the program missing here), and the sandbox still lets the station
# reach the devices the programs open (read from their sources) and write its log, its metrics
# and the unit's lock. Skipped, saying why, where systemd-analyze cannot rate a unit file
# offline.
# Run by CTest as `cmake -DANALYZE=... -DUNIT=... -DSOURCES=... -P Q7UnitSecurityTest.cmake`;
# SOURCES comes comma-separated.
cmake_minimum_required(VERSION 3.25)

function(fail text)
  message(FATAL_ERROR "unit test: ${text}")
endfunction()

string(REPLACE "," ";" SOURCES "${SOURCES}")
get_filename_component(unit_name "${UNIT}" NAME)
if(NOT ANALYZE)
  message("SKIPPED: systemd-analyze not found (Debian package systemd; scripts/install-deps \
installs it)")
  return()
endif()
execute_process(COMMAND "${ANALYZE}" security --offline=true --no-pager "${UNIT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "Overall exposure level for ${unit_name}: ([0-9]+\\.[0-9]) ([A-Z]+)")
  if(err MATCHES "unrecognized option|Unknown option|--offline")
    message("SKIPPED: this systemd-analyze cannot rate a unit file offline:\n${err}")
    return()
  endif()
  fail("`systemd-analyze security --offline=true ${UNIT}` gave no exposure (${rc}):\n${out}${err}")
endif()
set(exposure "${CMAKE_MATCH_1}")
set(rating "${CMAKE_MATCH_2}")
message(STATUS "unit test: ${unit_name} exposure ${exposure} ${rating}")
string(REPLACE "." "" tenths "${exposure}")
if(NOT tenths LESS 40 OR NOT rating STREQUAL "OK")
  fail("${unit_name} is rated ${exposure} ${rating}, expected OK, below 4.0:\n${out}")
endif()

# systemd takes every line of the unit: a misspelt key would be ignored with a warning, and
# its protection or its exit statuses lost. The program itself is not on this machine.
execute_process(COMMAND "${ANALYZE}" verify --man=no "${UNIT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[^\n]*: Command /usr/bin/q7-station is not executable[^\n]*\n?" ""
       complaints "${out}${err}")
string(STRIP "${complaints}" complaints)
if(NOT complaints STREQUAL "")
  fail("systemd-analyze verify ${unit_name}:\n${complaints}")
endif()

# The unit's settings, each key's values joined with spaces.
file(STRINGS "${UNIT}" lines REGEX "^[A-Za-z]+=")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([A-Za-z]+)=(.*)$" ignored "${line}")
  string(APPEND setting_${CMAKE_MATCH_1} " ${CMAKE_MATCH_2}")
endforeach()

# Every device the programs open (their sources' "/dev/..." names) is allowed, read and write.
set(devices "")
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" names REGEX "\"/dev/[^\"]+\"")
  foreach(name IN LISTS names)
    string(REGEX MATCH "\"(/dev/[^\"]+)\"" ignored "${name}")
    list(APPEND devices "${CMAKE_MATCH_1}")
  endforeach()
endforeach()
if(NOT devices)
  fail("no device names found in ${SOURCES}")
endif()
foreach(device IN LISTS devices)
  if(NOT setting_DeviceAllow MATCHES " ${device} rw")
    fail("${unit_name} does not allow ${device} (DeviceAllow:${setting_DeviceAllow})")
  endif()
endforeach()

# The folders of the station's log and metrics, and the lock's, are writable.
set(writable /run/lock)
foreach(option log metrics)
  if(NOT setting_ExecStart MATCHES " --${option}=(/[^ ]+)/[^/ ]+")
    fail("${unit_name} gives the station no --${option}=FILE:${setting_ExecStart}")
  endif()
  list(APPEND writable "${CMAKE_MATCH_1}")
endforeach()
foreach(folder IN LISTS writable)
  if(NOT " ${setting_ReadWritePaths} " MATCHES " -?${folder} ")
    fail("${unit_name} does not let the station write ${folder} \
(ReadWritePaths:${setting_ReadWritePaths})")
  endif()
endforeach()
message(STATUS "unit test: the station may open ${devices} and write ${writable}")
