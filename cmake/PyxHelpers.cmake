# pyx_library(NAME [DEPS ...] [SUBDIRS ...] [EXCLUDE files...])
# Builds a static library from every .cpp of the calling folder (and the
# listed sub-folders) but the EXCLUDE'd ones, and its tests from tests/ of the
# folder and of each sub-folder: *_test.cpp form the unit test program,
# *_itest.cpp the integration test program.
function(pyx_library name)
  cmake_parse_arguments(A "" "" "DEPS;SUBDIRS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${A_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A folder whose first sources have not landed yet still links.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  pyx_fuzz_coverage(${name})
  pyx_library_pch(${name})
  if(PYX_BUILD_TESTS)
    set(PYX_TEST_SUBDIRS ${A_SUBDIRS})
    pyx_tests(${name} unit "*_test.cpp" ${A_TEST_DEPS})
    pyx_tests(${name} integration "*_itest.cpp" ${A_TEST_DEPS})
  endif()
endfunction()

# pyx_tests(LIB LABEL PATTERN [extra libs...]): one gtest program per label.
function(pyx_tests lib label pattern)
  set(tglobs ${CMAKE_CURRENT_SOURCE_DIR}/tests/${pattern})
  foreach(sub ${PYX_TEST_SUBDIRS})
    list(APPEND tglobs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/tests/${pattern})
  endforeach()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${tglobs})
  if(NOT tsrcs)
    return()
  endif()
  set(exe ${lib}_${label}_tests)
  add_executable(${exe} ${tsrcs})
  pyx_test_guard(${exe})
  pyx_test_pch(${exe})
  # Extra libraries first: they may use the folder's own, which then follows them once.
  target_link_libraries(${exe} PRIVATE ${ARGN} ${lib} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE PYX_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                            PYX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label} ENVIRONMENT "PYX_BUILD_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# pyx_test_pch(EXE): the test framework's headers, parsed once per test
# program instead of once per test file.
function(pyx_test_pch exe)
  target_precompile_headers(${exe} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional>
    <map> <memory> <mutex> <string> <thread> <vector>)
endfunction()

# pyx_library_pch(LIB): in the clang trees (the sanitizer builds, where each
# header costs most) the standard headers are parsed once per library. The gcc
# tree builds without, so a source that leans on an include it does not make
# still fails there.
function(pyx_library_pch lib)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  target_precompile_headers(${lib} PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional>
    <map> <memory> <mutex> <string> <thread> <vector>)
endfunction()

# pyx_test_guard(EXE): a test of the program that is still running after a
# generous bound stops it with its name (testing/TestGuard.cpp), so a hang is
# reported as one and not as the test run's time-out.
function(pyx_test_guard exe)
  target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/testing/TestGuard.cpp)
endfunction()

# pyx_fuzz_coverage(TARGET): the coverage instrumentation the fuzzer steers
# by, in a tree that builds fuzz targets.
function(pyx_fuzz_coverage target)
  if(PYX_FUZZ_COVERAGE)
    target_compile_options(${target} PRIVATE ${PYX_FUZZ_COVERAGE})
  endif()
endfunction()

# pyx_fuzz(NAME SOURCE LIBS...): a libFuzzer program, built only in a tree
# with PYX_BUILD_FUZZ (clang). Seeds live in <folder>/fuzz/seeds/NAME/; the
# target is listed in fuzz_targets.txt of the build tree for scripts/fuzz.sh
# and joins the "fuzz_targets" target. testing/FuzzExit.cpp makes the
# process exit path abort, so a fatal report is a finding with its input kept.
function(pyx_fuzz name source)
  if(NOT PYX_FUZZ_COVERAGE)
    return()
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${CMAKE_SOURCE_DIR}/testing/FuzzExit.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  pyx_fuzz_coverage(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
       "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name}\n")
endfunction()
