# Helpers shared by every library and executable of the tree.

# The standard library headers that most files of the tree include,
# precompiled once for the desktop areas and, together with GoogleTest, once
# for the tests; each file then skips about a second of parsing. Headers of
# the project stay out, so changing one rebuilds no more files than before.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, which shows a
# file that leans on them instead of including what it uses.
set(KELTO_PCH_STD_HEADERS
    <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef>
    <cstdint> <cstdio> <cstring> <cerrno> <deque> <expected> <filesystem> <fstream>
    <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <stdexcept> <stop_token> <string> <string_view> <system_error> <thread> <tuple>
    <type_traits> <utility> <variant> <vector>)

# kelto_use_area_pch(<target>): the precompiled standard headers of the areas,
# built once and shared by every area (they compile with the same flags).
function(kelto_use_area_pch name)
  if(NOT TARGET kelto_area_pch)
    add_library(kelto_area_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_precompile_headers(kelto_area_pch PRIVATE ${KELTO_PCH_STD_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM kelto_area_pch)
endfunction()

# kelto_add_library(<name> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with include/ as its public include directory.
function(kelto_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kelto_add_test(<name> SOURCES ... LIBS ...)
# One test executable per library or desktop area; the GoogleTest headers are
# precompiled with the standard ones because every test file includes them.
# FUZZ names the folder of the fuzz targets that read what these tests cover
# (default: tests/fuzz of the calling library, when it exists).
function(kelto_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "LOCK;FUZZ" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
    set(ARG_FUZZ ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
  endif()
  if(ARG_FUZZ)
    kelto_add_fuzz_targets(${name} DIR ${ARG_FUZZ} LIBS ${ARG_LIBS})
  endif()
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # One precompiled header for every test executable, built once.
  if(NOT TARGET kelto_test_pch)
    add_library(kelto_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(kelto_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(kelto_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                              ${KELTO_PCH_STD_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM kelto_test_pch)
  # LOCK names a resource that tests of several executables must not use at
  # the same time (tests that wait out whole process sessions of workers);
  # SERIAL runs each test alone, for tests whose deadlines a loaded machine
  # would break.
  set(lock_properties)
  if(ARG_LOCK)
    set(lock_properties RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_SERIAL)
    list(APPEND lock_properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${lock_properties})
endfunction()

# kelto_add_area(<name> DIR <dir> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [EXCLUDE <file> ...])
# A desktop area: every .cpp under DIR is a source, DIR's parent chain up to
# desktop/src is the include root (headers are included as
# "runtime/channel/..."), so several people can add files without touching
# the list.
function(kelto_add_area name)
  cmake_parse_arguments(ARG "" "DIR" "PUBLIC_LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  # A subdirectory with a CMakeLists.txt of its own is another area.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${ARG_DIR}/*/CMakeLists.txt)
  foreach(file ${nested})
    get_filename_component(sub ${file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${sub}/")
  endforeach()
  if(NOT sources)
    return()  # an area that has no code yet
  endif()
  add_library(${name} STATIC ${sources})
  kelto_use_area_pch(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/desktop/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kelto_add_area_test(<name> DIR <dir> LIBS ... [LOCK <resource>]): every
# .cpp under DIR, except fuzz targets (DIR/fuzz), which become fuzzers or
# their replay program (kelto_add_fuzz_targets).
function(kelto_add_area_test name)
  cmake_parse_arguments(ARG "SERIAL" "DIR;LOCK" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/fuzz/")
  if(NOT sources)
    return()
  endif()
  set(extra)
  if(EXISTS ${ARG_DIR}/fuzz)
    list(APPEND extra FUZZ ${ARG_DIR}/fuzz)
  endif()
  if(ARG_LOCK)
    list(APPEND extra LOCK ${ARG_LOCK})
  endif()
  if(ARG_SERIAL)
    list(APPEND extra SERIAL)
  endif()
  kelto_add_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS} ${extra})
endfunction()

# kelto_add_fuzz_targets(<owner> DIR <fuzz dir> LIBS ...): every fuzz_*.cpp
# in DIR is a libFuzzer target (LLVMFuzzerTestOneInput) over outside bytes.
# The fuzzing build (KELTO_FUZZ, clang) makes each an instrumented fuzzer of
# its own; the ordinary build compiles them all into one replay program per
# folder, and ctest feeds each target its seed corpus (DIR/corpus/<target>)
# and every input that once broke it (DIR/findings/<target>), so every run
# replays them.
function(kelto_add_fuzz_targets owner)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/fuzz_*.cpp)
  if(NOT sources)
    return()
  endif()
  if(KELTO_FUZZ)
    foreach(source ${sources})
      get_filename_component(stem ${source} NAME_WE)
      if(TARGET ${stem})
        message(FATAL_ERROR "two fuzz targets are named ${stem}")
      endif()
      add_executable(${stem} ${source})
      # Test-only libraries are not part of the fuzzing build.
      foreach(lib ${ARG_LIBS})
        target_link_libraries(${stem} PRIVATE $<TARGET_NAME_IF_EXISTS:${lib}>)
      endforeach()
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      add_dependencies(kelto_fuzz_all ${stem})
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${stem} ${ARG_DIR}\n")
    endforeach()
    return()
  endif()
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  set(declarations "")
  set(entries "")
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
                 LLVMFuzzerTestOneInput=kelto_replay_${stem} LLVMFuzzerInitialize=kelto_replay_init_${stem})
    string(APPEND declarations
           "extern \"C\" int kelto_replay_${stem}(const std::uint8_t*, std::size_t);\n"
           "extern \"C\" __attribute__((weak)) int kelto_replay_init_${stem}(int*, char***);\n")
    string(APPEND entries "    {\"${stem}\", &kelto_replay_${stem}, &kelto_replay_init_${stem}},\n")
    add_test(NAME FuzzReplay.${stem}
             COMMAND ${owner}_fuzz_replay ${stem} ${ARG_DIR}/corpus/${stem} ${ARG_DIR}/findings/${stem})
    set_tests_properties(FuzzReplay.${stem} PROPERTIES TIMEOUT 300)
  endforeach()
  set(registry ${CMAKE_CURRENT_BINARY_DIR}/${owner}_fuzz_registry.cpp)
  file(CONFIGURE OUTPUT ${registry} CONTENT
"#include <cstddef>
#include <cstdint>

#include \"kelto_test_support/fuzz_replay.hpp\"

@declarations@
const kelto::testing::FuzzEntry kelto::testing::kFuzzEntries[] = {
@entries@};
const std::size_t kelto::testing::kFuzzEntryCount = sizeof kFuzzEntries / sizeof kFuzzEntries[0];
" @ONLY)
  add_executable(${owner}_fuzz_replay ${sources} ${registry}
                 ${PROJECT_SOURCE_DIR}/tests/support/fuzz/fuzz_replay_main.cpp)
  target_link_libraries(${owner}_fuzz_replay PRIVATE ${ARG_LIBS} kelto_test_support)
endfunction()
