# The library's own collectors: /proc parsers and the process collector, the run-time collector,
# and the allocation accounting with the replaced operator new and delete linked in.
if(NOT TARGET metrics)
  return()
endif()

add_executable(metrics_process_collector_test metrics_process_collector_test.cc)
target_link_libraries(metrics_process_collector_test PRIVATE metrics GTest::gtest_main)
gtest_discover_tests(metrics_process_collector_test)

add_executable(metrics_runtime_collector_test metrics_runtime_collector_test.cc)
target_link_libraries(metrics_runtime_collector_test PRIVATE metrics GTest::gtest_main)
gtest_discover_tests(metrics_runtime_collector_test PROPERTIES LABELS concurrency)

add_executable(metrics_runtime_alloc_test metrics_runtime_alloc_test.cc)
target_link_libraries(metrics_runtime_alloc_test PRIVATE alloc_stats metrics GTest::gtest_main)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The sized forms of delete, which g++ declares by default.
  target_compile_options(metrics_runtime_alloc_test PRIVATE -fsized-deallocation)
endif()
gtest_discover_tests(metrics_runtime_alloc_test PROPERTIES LABELS concurrency)
