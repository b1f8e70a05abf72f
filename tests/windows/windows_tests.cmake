# The tests of the Windows build (cmake --preset mingw; included by tests/CMakeLists.txt), run under wine64 through the toolchain's
# emulator (scripts/wine-run.sh). GoogleTest is built here from Debian's googletest sources with
# the same cross compiler. The test main starts Winsock (winsock_main.cpp).
set(NORV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${NORV_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${NORV_GTEST_SOURCE} (apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${NORV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(NORV_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# Left out of the Windows build, each for a reason of its own; they run in the Linux build:
#   api/close_on_exec_test.cpp   spawns probe children (posix_spawn) and reads their inherited
#                                descriptors; Windows has neither fork/exec nor numbered fds
#   api/client_test.cpp, api/errno_test.cpp, api/receive_loop_test.cpp, api/server_test.cpp,
#   api/socket_util_test.cpp, api/timeout_test.cpp, api/write_test.cpp, api/write_packets_test.cpp
#                                drive the sockets with the BSD calls directly (close(), poll(),
#                                fcntl(), rlimits for EMFILE, IOV_MAX, /proc); the same behaviour
#                                through the library is covered by the suites built below
#   api/dispatch_test.cpp        names threads by their Linux thread id (gettid)
#   unit/heartbeat_test.cpp      reads thread ids through syscall(SYS_gettid)
#   stress/hostile_test.cpp, stress/hostile_endpoint_test.cpp
#                                hostile peers built on rlimits, mmap and raw socket options
#   netns/                       network namespaces and nftables exist on Linux only
set(NORV_WINDOWS_API_TESTS channel handler liveness lock packet_write push_packet queue_limit
  reassembly record_info smoke)
set(NORV_WINDOWS_UNIT_TESTS frame lock_registry packet_blocks)
set(NORV_WINDOWS_STRESS_TESTS churn faults writers)

set(NORV_WINDOWS_SUPPORT
  ${NORV_TESTS_DIR}/support/test_support.cpp
  ${NORV_TESTS_DIR}/support/channel_fixture.cpp
  ${NORV_TESTS_DIR}/support/packet_fixture.cpp
  # The tests make plain sockets with the library's own socket calls.
  ${CMAKE_SOURCE_DIR}/src/platform/net_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winsock_main.cpp)

function(norv_windows_tests name library label timeout)
  set(sources ${NORV_WINDOWS_SUPPORT})
  foreach(test IN LISTS ARGN)
    list(APPEND sources ${NORV_TESTS_DIR}/${label}/${test}_test.cpp)
  endforeach()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${NORV_TESTS_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${library} GTest::gtest ws2_32)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  # Discovered when ctest starts (one wine64 run per program), not at build time.
  gtest_discover_tests(${name} PROPERTIES TIMEOUT ${timeout} LABELS ${label}
    DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endfunction()

norv_windows_tests(norv_api_tests norv::ipc api 60 ${NORV_WINDOWS_API_TESTS})
norv_windows_tests(norv_unit_tests norv_ipc_testing unit 60 ${NORV_WINDOWS_UNIT_TESTS})
norv_windows_tests(norv_stress_tests norv::ipc stress 120 ${NORV_WINDOWS_STRESS_TESTS})
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${NORV_TESTS_DIR}/slow_tests.cmake)
