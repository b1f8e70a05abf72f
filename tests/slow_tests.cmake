# Included by ctest after the api tests were discovered (tests/CMakeLists.txt): marks the tests
# that wait out a real period with the label `slow` and a COST high enough that ctest -j starts
# them first, and gives the heavy ones a longer timeout. A test named here that discovery did
# not find is left alone.
set(norv_slow_tests
  ClientTest.IdleConnectionSendsHeartbeatAfterOnePeriod  # one real 30 s heartbeat period
  IdleCpuTest.AChannelWithAHundredIdleConnectionsUsesUnderOnePercentOfACpu  # two 10 s periods
  UnixPacketTest.PacketsAndIdleTimeoutHeartbeatsWorkOverAUnixSocket  # 2.5 idle timeouts of 1 s
)
# (ctest reads this file without a cmake_minimum_required, so IN_LIST is not available.)
foreach(test IN LISTS norv_slow_tests)
  list(FIND norv_api_tests_TESTS "${test}" found)
  if(found GREATER -1)
    set_tests_properties(${test} PROPERTIES LABELS "api;slow" COST 1000 TIMEOUT 90)
  endif()
endforeach()

# The api tests whose work grows with the load on the machine (a bulk delivery of many
# packets, 0.6 s on an idle machine and 36 s on two CPUs shared with eight busy programs each):
# a timeout far above that, and a COST that starts them early. They keep their labels, so the
# sanitizer runs still run them.
# (A parameterized test's name ends in the printed parameter.)
set(norv_heavy_tests
  "Limits/QueueLimitTest.AHeldCallbackStopsTheReadsAndEveryPacketArrivesInOrderAfterwards/EmptyPackets  # GetParam() = EmptyPackets"
)
foreach(test IN LISTS norv_heavy_tests)
  list(FIND norv_api_tests_TESTS "${test}" found)
  if(found GREATER -1)
    set_tests_properties(${test} PROPERTIES COST 500 TIMEOUT 300)
  endif()
endforeach()
