# Runtime variables: JSON strings, the body layout, the two standard variables, the route.
if(NOT TARGET debugvars)
  return()
endif()

add_executable(debugvars_vars_test debugvars_vars_test.cc)
target_link_libraries(debugvars_vars_test PRIVATE debugvars GTest::gtest_main)
gtest_discover_tests(debugvars_vars_test PROPERTIES LABELS concurrency)
