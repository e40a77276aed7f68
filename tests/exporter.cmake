# Tests of the scrape side of metrics (negotiation, gzip pool, "/metrics" handler) and of
# climora-exporter on the wire and against real Prometheus peers.
if(NOT TARGET metrics)
  return()
endif()
# The scrape sources join the metrics target through metrics/scrape.cmake.
get_target_property(metrics_sources metrics SOURCES)
list(FILTER metrics_sources INCLUDE REGEX "scrape_handler\\.cc$")
if(NOT metrics_sources)
  return()
endif()

add_executable(metrics_scrape_test
  metrics_negotiation_test.cc
  metrics_scrape_gzip_test.cc
)
target_link_libraries(metrics_scrape_test PRIVATE metrics GTest::gtest_main)
gtest_discover_tests(metrics_scrape_test PROPERTIES LABELS concurrency)
