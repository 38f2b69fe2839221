# Installs the build tree into a fresh prefix and builds a consumer against it,
# once through find_package(kelvora CONFIG) and once with the flags that
# pkg-config gives for kelvora.pc; both check the installed version header.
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

# pkg-config: the installed kelvora.pc reports the version and the flags that
# build the same consumer.
file(GLOB_RECURSE pc_files ${prefix}/*/kelvora.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed kelvora.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
execute_process(COMMAND ${PKG_CONFIG} --modversion kelvora OUTPUT_VARIABLE pc_version
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc OR NOT pc_version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg-config --modversion kelvora: '${pc_version}' (${rc}), expected ${EXPECTED_VERSION}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kelvora OUTPUT_VARIABLE pc_flags
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "pkg-config --cflags --libs kelvora failed: ${rc}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(COMMAND ${CXX_COMPILER} ${cxx_flags} -std=c++17 -DEXPECTED_VERSION="${EXPECTED_VERSION}"
    ${CONSUMER_SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pkg_consumer ${pc_flags}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer with pkg-config's flags failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/pkg_consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the pkg-config consumer failed: ${rc}")
endif()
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
