# Runs `systemd-analyze verify` on a service unit, offline.  The analyzer
# refuses a unit whose ExecStart binary does not exist, so it checks a copy
# that starts the program just built; and it only warns about a directive it
# cannot parse, so any output at all fails the check.
#
#   cmake -DANALYZE=... -DUNIT=... -DBINARY=... -DWORK_DIR=... -P verify_unit.cmake

foreach(variable ANALYZE UNIT BINARY WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "verify_unit.cmake needs -D${variable}=...")
  endif()
endforeach()

file(READ "${UNIT}" text)
get_filename_component(program "${BINARY}" NAME)
string(FIND "${text}" "ExecStart=/usr/bin/${program} " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${UNIT}: no ExecStart= that starts /usr/bin/${program}")
endif()
string(REPLACE "ExecStart=/usr/bin/${program} " "ExecStart=${BINARY} " text "${text}")

get_filename_component(name "${UNIT}" NAME)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/${name}" "${text}")

execute_process(
  COMMAND "${ANALYZE}" verify --man=no "${WORK_DIR}/${name}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${name} (status ${status}):\n${output}")
endif()
message(STATUS "systemd-analyze verify ${name}: clean")
