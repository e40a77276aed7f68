# Tests of the metrics library core (metrics/metrics.h).
add_executable(metrics_tests
  metrics_number_test.cc
  metrics_desc_test.cc
  metrics_registry_test.cc
  metrics_gather_test.cc
  metrics_format_test.cc
  metrics_peer_test.cc
)
target_link_libraries(metrics_tests PRIVATE metrics GTest::gtest_main)
target_include_directories(metrics_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(metrics_tests PRIVATE CLIMORA_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
gtest_discover_tests(metrics_tests)

add_executable(metrics_concurrency_tests metrics_concurrency_test.cc)
target_link_libraries(metrics_concurrency_tests PRIVATE metrics GTest::gtest_main)
target_include_directories(metrics_concurrency_tests PRIVATE ${CMAKE_SOURCE_DIR})
gtest_discover_tests(metrics_concurrency_tests PROPERTIES LABELS concurrency)
