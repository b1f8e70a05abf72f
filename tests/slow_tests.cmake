# Included by ctest after the api tests were discovered (tests/CMakeLists.txt): marks the tests
# that wait out a real period with the label `slow` and a COST high enough that ctest -j starts
# them first. A test named here that discovery did not find is left alone.
set(norv_slow_tests
  ClientTest.IdleConnectionSendsHeartbeatAfterOnePeriod  # one real 30 s heartbeat period
  IdleCpuTest.AChannelWithAHundredIdleConnectionsUsesUnderOnePercentOfACpu  # two 10 s periods
)
# (ctest reads this file without a cmake_minimum_required, so IN_LIST is not available.)
foreach(test IN LISTS norv_slow_tests)
  list(FIND norv_api_tests_TESTS "${test}" found)
  if(found GREATER -1)
    set_tests_properties(${test} PROPERTIES LABELS "api;slow" COST 1000 TIMEOUT 90)
  endif()
endforeach()
