# Helpers shared by every library and executable of the tree.

# kelto_add_library(<name> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with include/ as its public include directory.
function(kelto_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kelto_add_test(<name> SOURCES ... LIBS ...)
# One test executable per library or desktop area; the GoogleTest header is
# precompiled because every test file includes it.
function(kelto_add_test name)
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # One precompiled header for every test executable, built once.
  if(NOT TARGET kelto_test_pch)
    add_library(kelto_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(kelto_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(kelto_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string>
                              <vector> <filesystem>)
  endif()
  target_precompile_headers(${name} REUSE_FROM kelto_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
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
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/desktop/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kelto_add_area_test(<name> DIR <dir> LIBS ...): every .cpp under DIR, except
# fuzz targets (fuzz/ folders), which only the fuzzing build compiles.
function(kelto_add_area_test name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/fuzz/")
  if(NOT sources)
    return()
  endif()
  kelto_add_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
endfunction()
