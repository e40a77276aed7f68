# Listener tests: the pure pieces (addresses, backlog, retry delays, error texts, log lines,
# thread start failure) and, on the wire, the built receiver.
add_executable(service_listener_test service_listener_test.cc)
target_link_libraries(service_listener_test PRIVATE service GTest::gtest_main)

# Until the per-connection code is part of the library, a stand-in answers for it.
get_target_property(service_sources service SOURCES)
if(NOT "connection.cc" IN_LIST service_sources)
  target_sources(service_listener_test PRIVATE service_listener_stand_in.cc)
endif()
gtest_discover_tests(service_listener_test)
