# st_package(NAME [TEST_SUPPORT] [DEPS target...] [TEST_DEPS target...])
#
# One package folder: its non-test .cpp files become the library st_NAME
# (an interface library when the folder has headers only), and its
# *_test.cpp files become the GoogleTest program NAME_test. A TEST_SUPPORT
# package serves the tests only and is left out when BUILD_TESTING is off.
#
# Most of a build's time goes to parsing the same heavy headers and
# instantiating the same templates in every file, so each library and each
# test program is compiled as one unit (a unity build), and the test
# programs share the headers testing_util precompiles.
set(ST_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror)
# GCC collects its garbage once its heap passes 1 GB rather than every few
# hundred megabytes: a tenth less compile time, for memory a build host has.
set(ST_COMPILER_MEMORY $<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576>)
# A build with tests carries line tables only, enough for a failure's
# backtrace: full debug information costs a third of its compile time.
# Configure Debug for a debugger session; the package keeps full information.
if(BUILD_TESTING)
  set(ST_DEBUG_INFO $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
set(ST_LIBRARY_OPTIONS ${ST_WARNINGS} ${ST_COMPILER_MEMORY} ${ST_DEBUG_INFO})
# Test code is compiled for a quick build, the code it tests with the build
# type's optimisation. Test helpers are compiled alike, since the test
# programs reuse the headers they precompile.
set(ST_TEST_OPTIONS ${ST_LIBRARY_OPTIONS} -Og)
# Test programs link with lld where it is installed, in a third of the
# default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ST_HAVE_LLD)

# Line-lab tests that measure rates against shaped lines ("Measure" in
# their names) run one at a time, so that none takes the CPU another
# measures with; the other tests may run beside them. Once ctest has
# discovered the tests listed in `list_var`, a script of this directory
# locks those.
function(st_lock_measures list_var)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/lock_measures.cmake)
  file(WRITE ${script} "foreach(test IN LISTS ${list_var})
  if(test MATCHES \"LabTest\\\\..*Measure\")
    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK shaped_lines)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

function(st_package name)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "" "DEPS;TEST_DEPS" ${ARGN})
  if(ARG_TEST_SUPPORT AND NOT BUILD_TESTING)
    return()
  endif()
  set(options ${ST_LIBRARY_OPTIONS})
  if(ARG_TEST_SUPPORT)
    set(options ${ST_TEST_OPTIONS})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(st_${name} STATIC ${sources})
    set_target_properties(st_${name} PROPERTIES UNITY_BUILD ON)
    target_include_directories(st_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(st_${name} PRIVATE ${options})
    target_link_libraries(st_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(st_${name} INTERFACE)
    target_include_directories(st_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(st_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(tests AND BUILD_TESTING)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${ST_TEST_OPTIONS})
    target_link_libraries(${name}_test PRIVATE st_${name} ${ARG_TEST_DEPS} st_testing_util GTest::gtest_main GTest::gmock)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                                 UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    target_precompile_headers(${name}_test REUSE_FROM st_testing_util)
    if(ST_HAVE_LLD)
      target_link_options(${name}_test PRIVATE -fuse-ld=lld)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_test_TESTS)
    st_lock_measures(${name}_test_TESTS)
  endif()
endfunction()
