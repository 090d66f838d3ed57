# Installs a build under a prefix and fails if anything lands outside it:
# `cmake --install BUILD --prefix P` must write nothing outside P. It installs
# into an empty staging folder (DESTDIR), so that an install rule with an
# absolute path fails this check instead of writing to the machine's /etc.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P install_prefix.cmake

foreach(variable BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "install_prefix.cmake needs -D${variable}=...")
  endif()
endforeach()

set(prefix "/opt/qps-prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK_DIR}"
    "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install (status ${status}):\n${output}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
set(outside "")
foreach(path IN LISTS installed)
  if(NOT path MATCHES "^opt/qps-prefix/")
    list(APPEND outside "/${path}")
  endif()
endforeach()
if(outside)
  list(JOIN outside "\n  " listed)
  message(FATAL_ERROR "installed outside the prefix ${prefix}:\n  ${listed}")
endif()

# What each kind of install rule puts under the prefix.
foreach(path
    bin/quarlo-packet-send
    bin/quarlo-capture-prepare
    share/man/man1/quarlo-capture-prepare.1
    share/bash-completion/completions/quarlo-capture-prepare
    lib/systemd/system/quarlo-packet-send@.service
    etc/quarlo-packet-send/example.conf
    etc/quarlo-packet-send/example.play.conf)
  if(NOT EXISTS "${WORK_DIR}${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${prefix}/${path}")
  endif()
endforeach()
list(LENGTH installed count)
message(STATUS "${count} files installed, all under ${prefix}")
