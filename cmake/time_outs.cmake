# Every test of the tree has a time-out of its own (VQ_TEST_TIMEOUT and the
# others, set in CMakeLists.txt), no longer than an e2e suite's: the check
# reads the tests ctest knows, those that gtest_discover_tests found among
# them, and names each one without, so that a new test cannot come without one.
add_test(NAME ctest.time-outs
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tools/check_test_timeouts.py"
          --ctest "${CMAKE_CTEST_COMMAND}" --build "${CMAKE_BINARY_DIR}" --max ${VQ_TEST_TIMEOUT_SUITE})
set_tests_properties(ctest.time-outs PROPERTIES LABELS "unit" TIMEOUT ${VQ_TEST_TIMEOUT})
