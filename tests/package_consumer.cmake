# Installs the build tree into a fresh prefix and builds consumers against it,
# once through find_package(kelvora CONFIG) and once with pkg-config alone,
# through each installed .pc; the consumers check the installed version
# header, the manual clock and that linking alone brings the Redis backend.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${KELVORA_BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()

# pkg-config: each installed .pc reports the version, and the README's
# pkg-config example, run as written (only its prefix replaced), builds and
# runs the same consumers with pkg-config alone. A wrapper named c++ on PATH
# stands for the compiler of this build, with its flags (the sanitizers').
set(pc_names kelvora kelvora-testing)
if(WITH_REDIS)
  list(APPEND pc_names kelvora-redis)
endif()
set(pc_dir ${prefix}/${INSTALL_LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
foreach(pc IN LISTS pc_names)
  if(NOT EXISTS ${pc_dir}/${pc}.pc)
    message(FATAL_ERROR "${pc}.pc was not installed in ${pc_dir}")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} --modversion ${pc} OUTPUT_VARIABLE pc_version
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc OR NOT pc_version STREQUAL EXPECTED_VERSION)
    message(FATAL_ERROR "pkg-config --modversion ${pc}: '${pc_version}' (${rc}), expected ${EXPECTED_VERSION}")
  endif()
endforeach()

# The README's example: the fenced block after the marker line.
file(READ ${README} readme)
string(FIND "${readme}" "<!-- pkg-config example -->" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no pkg-config example marker")
endif()
string(SUBSTRING "${readme}" ${at} -1 readme)
if(NOT readme MATCHES "```sh\n([^`]*)```")
  message(FATAL_ERROR "README.md: no sh block after the pkg-config example marker")
endif()
set(example "${CMAKE_MATCH_1}")
if(NOT example MATCHES "/some/prefix/lib/pkgconfig")
  message(FATAL_ERROR "the README's pkg-config example does not set /some/prefix/lib/pkgconfig")
endif()
string(REPLACE "/some/prefix/lib/pkgconfig" "${pc_dir}" example "${example}")
# Without the backend, its line cannot work and is left out.
if(NOT WITH_REDIS)
  string(REGEX REPLACE "[^\n]*kelvora-redis[^\n]*\n" "" example "${example}")
endif()
set(pc_work ${WORK_DIR}/pkg-config)
file(MAKE_DIRECTORY ${pc_work}/bin)
configure_file(${CONSUMER_SOURCE_DIR}/main.cpp ${pc_work}/app.cpp COPYONLY)
configure_file(${CONSUMER_SOURCE_DIR}/manual_clock.cpp ${pc_work}/app_test.cpp COPYONLY)
configure_file(${CONSUMER_SOURCE_DIR}/redis_main.cpp ${pc_work}/app_redis.cpp COPYONLY)
file(WRITE ${pc_work}/bin/c++ "#!/bin/sh\nexec ${CXX_COMPILER} ${CXX_FLAGS} \"$@\"\n")
file(CHMOD ${pc_work}/bin/c++ PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE ${pc_work}/example.sh "set -eux\n${example}")
execute_process(COMMAND env PATH=${pc_work}/bin:$ENV{PATH} PKG_CONFIG_PATH= sh example.sh
  WORKING_DIRECTORY ${pc_work} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the README's pkg-config example failed: ${rc}")
endif()
foreach(program app app_test app_redis)
  if(program STREQUAL "app_redis" AND NOT WITH_REDIS)
    continue()
  endif()
  if(NOT example MATCHES "-o ${program} ")
    message(FATAL_ERROR "the README's pkg-config example does not build ${program}")
  endif()
  # Shared libraries (BUILD_SHARED_LIBS) are found where the install put them.
  execute_process(COMMAND env LD_LIBRARY_PATH=${prefix}/${INSTALL_LIBDIR} ${pc_work}/${program}
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "${program}, built with pkg-config, failed: ${rc}")
  endif()
endforeach()

if(EXISTS ${WORK_DIR}/build/consumer_redis)
  execute_process(COMMAND ${WORK_DIR}/build/consumer_redis RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "the Redis consumer failed: ${rc}")
  endif()
elseif(WITH_REDIS)
  message(FATAL_ERROR "the package did not provide kelvora::redis")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer_manual_clock RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the manual-clock consumer failed: ${rc}")
endif()
