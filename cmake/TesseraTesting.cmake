# tessera_add_test(NAME name SOURCES ... LIBS ...)
#
# One GoogleTest program per call; every test case runs as its own ctest test
# (and so its own process), and each makes its own machine root, so ctest -j is
# safe. Waits run at a small time scale so that fixed delays stay in the code.
set(TESSERA_TEST_TIME_SCALE "0.01" CACHE STRING "TESSERA_TIME_SCALE for the test suite")

function(tessera_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tessera_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "TESSERA_TIME_SCALE=${TESSERA_TEST_TIME_SCALE};${T_ENVIRONMENT}")
endfunction()
