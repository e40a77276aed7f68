# Tests of the scrape side of metrics (negotiation, gzip pool, "/metrics" handler) and of
# climora-exporter on the wire and against real Prometheus peers.
find_package(ZLIB REQUIRED)
if(NOT TARGET metrics)
  return()
endif()

add_executable(metrics_scrape_test
  metrics_negotiation_test.cc
  metrics_scrape_gzip_test.cc
  metrics_scrape_handler_test.cc
)
target_link_libraries(metrics_scrape_test PRIVATE metrics GTest::gtest_main)
gtest_discover_tests(metrics_scrape_test PROPERTIES LABELS concurrency)

# On the wire: the built climora-exporter, in a network namespace per test process. The support
# library's own list (wire.cmake) is read after this one.
if(NOT TARGET climora-exporter OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/wire.cmake)
  return()
endif()

# Starts like climora-exporter but registers temperature twice.
add_executable(exporter_refused_registration exporter_refused_registration.cc
               ${CMAKE_SOURCE_DIR}/exporter/gauges.cc)
target_link_libraries(exporter_refused_registration PRIVATE metrics)

add_executable(exporter_wire_test
  exporter_scrape_wire_test.cc
  exporter_routes_wire_test.cc
)
target_link_libraries(exporter_wire_test PRIVATE wire_support ZLIB::ZLIB)
add_dependencies(exporter_wire_test climora-exporter exporter_refused_registration)
gtest_discover_tests(exporter_wire_test PROPERTIES LABELS concurrency)

# End to end with Prometheus's own tools: promtool on a live scrape, and a Prometheus server
# (found through a link beside the built programs) scraping the exporter.
add_executable(exporter_e2e_test e2e/exporter_prometheus_test.cc)
target_link_libraries(exporter_e2e_test PRIVATE wire_support ZLIB::ZLIB)
add_dependencies(exporter_e2e_test climora-exporter)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/e2e-peers)
file(CREATE_LINK /usr/bin/prometheus ${CMAKE_BINARY_DIR}/e2e-peers/prometheus SYMBOLIC)
gtest_discover_tests(exporter_e2e_test PROPERTIES TIMEOUT 120 LABELS e2e)
