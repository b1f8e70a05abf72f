# The tests of the Windows build (cmake --preset mingw; included by tests/CMakeLists.txt), run
# under wine64 through the toolchain's emulator (scripts/wine-run.sh). GoogleTest is built here
# from Debian's googletest sources with the same cross compiler. The test main starts Winsock
# (winsock_main.cpp).
set(NORV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${NORV_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${NORV_GTEST_SOURCE} (apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${NORV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(NORV_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# Every suite builds for Windows too; a test that needs what only Linux has (/proc, rlimits,
# posix_spawn) skips there with its reason (GTEST_SKIP). Left out of the Windows build, and run
# in the Linux build:
#   stress/hostile_test.cpp   hostile peers in a forked process over a shared mapping, with
#                             rlimits and /proc figures throughout: Windows has neither fork()
#                             nor those figures
# netns/ builds without its support (namespaces and nftables exist on Linux only): each of its
# cases skips there with that reason.
set(NORV_WINDOWS_API_OUT)
set(NORV_WINDOWS_UNIT_OUT)
set(NORV_WINDOWS_STRESS_OUT hostile)

# Every suite of a folder but those left out above, so that a new suite runs on Windows too.
function(norv_windows_suites out label)
  file(GLOB paths CONFIGURE_DEPENDS ${NORV_TESTS_DIR}/${label}/*_test.cpp)
  set(names)
  foreach(path IN LISTS paths)
    get_filename_component(name ${path} NAME_WE)
    string(REGEX REPLACE "_test$" "" name ${name})
    if(NOT name IN_LIST ARGN)
      list(APPEND names ${name})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
norv_windows_suites(NORV_WINDOWS_API_TESTS api ${NORV_WINDOWS_API_OUT})
norv_windows_suites(NORV_WINDOWS_UNIT_TESTS unit ${NORV_WINDOWS_UNIT_OUT})
norv_windows_suites(NORV_WINDOWS_STRESS_TESTS stress ${NORV_WINDOWS_STRESS_OUT})

file(GLOB NORV_WINDOWS_SUPPORT CONFIGURE_DEPENDS ${NORV_TESTS_DIR}/support/*.cpp)
list(FILTER NORV_WINDOWS_SUPPORT EXCLUDE REGEX "/netns_support\\.cpp$")
list(APPEND NORV_WINDOWS_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/winsock_main.cpp)

function(norv_windows_tests name library label timeout)
  set(sources ${NORV_WINDOWS_SUPPORT})
  foreach(test IN LISTS ARGN)
    list(APPEND sources ${NORV_TESTS_DIR}/${label}/${test}_test.cpp)
  endforeach()
  add_executable(${name} ${sources})
  # The library's internal headers only through norv_ipc_testing (the unit tests).
  target_include_directories(${name} PRIVATE ${NORV_TESTS_DIR})
  target_link_libraries(${name} PRIVATE ${library} GTest::gtest ws2_32)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  # Discovered when ctest starts (one wine64 run per program), not at build time.
  gtest_discover_tests(${name} PROPERTIES TIMEOUT ${timeout} LABELS ${label}
    DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endfunction()

norv_windows_tests(norv_api_tests norv::ipc api 60 ${NORV_WINDOWS_API_TESTS})
norv_windows_tests(norv_unit_tests norv_ipc_testing unit 60 ${NORV_WINDOWS_UNIT_TESTS})
norv_windows_tests(norv_stress_tests norv::ipc stress 120 ${NORV_WINDOWS_STRESS_TESTS})
norv_windows_suites(NORV_WINDOWS_NETNS_TESTS netns)
norv_windows_tests(norv_netns_tests norv::ipc netns 120 ${NORV_WINDOWS_NETNS_TESTS})
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${NORV_TESTS_DIR}/slow_tests.cmake)

# Calls made before WSAStartup: a program whose main never starts Winsock.
add_executable(norv_no_winsock_tests ${CMAKE_CURRENT_LIST_DIR}/no_winsock_test.cpp)
target_link_libraries(norv_no_winsock_tests PRIVATE norv::ipc GTest::gtest ws2_32)
target_compile_options(norv_no_winsock_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(norv_no_winsock_tests PROPERTIES TIMEOUT 60 LABELS api
  DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
