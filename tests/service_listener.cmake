# Listener tests: the pure pieces (addresses, backlog, retry delays, error texts, log lines,
# thread start failure) and, on the wire, the built receiver.
add_executable(service_listener_test service_listener_test.cc)
target_link_libraries(service_listener_test PRIVATE service GTest::gtest_main)
gtest_discover_tests(service_listener_test)

# On the wire: the built receiver, each test process in a network of its own.
add_executable(service_listener_wire_test service_listener_wire_test.cc)
target_link_libraries(service_listener_wire_test PRIVATE wire_support)
if(TARGET climora)
  add_dependencies(service_listener_wire_test climora)
endif()
gtest_discover_tests(service_listener_wire_test TEST_FILTER "-*Concurrency.*")
gtest_discover_tests(service_listener_wire_test TEST_FILTER "*Concurrency.*"
                     PROPERTIES LABELS concurrency)
