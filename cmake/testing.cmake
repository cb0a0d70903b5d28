# GoogleTest: Debian's packaged build on the host; for the board, Debian's
# source package built with the cross compiler.
enable_testing()
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# Board programs are linked statically, so they run on the board (and under
# qemu-arm) without a matching C library.
function(muro_static target)
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# The ARM build's tests compare its programs with the host build's ones.
set(MURO_HOST_BUILD_DIR "" CACHE PATH "Host build directory, for tests of the ARM build")
set(MURO_TEST_ENV
  "MURO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "MURO_HOST_BUILD_DIR=${MURO_HOST_BUILD_DIR}"
  "MURO_BINARY_DIR=${PROJECT_BINARY_DIR}"
  "MURO_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")

# muro_add_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(muro_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gtest)
  muro_static(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT 600)
  # Set here rather than in PROPERTIES above, which would keep only the
  # first variable of the list.
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${env_script}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${MURO_TEST_ENV}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()
