# Per-connection server tests: parsers, framing and routes without a socket, and on the wire
# through the built receiver.
add_executable(service_test
  service_body_test.cc
  service_reply_test.cc
  service_request_head_test.cc
  service_routes_test.cc
)
target_link_libraries(service_test PRIVATE service GTest::gtest_main)
gtest_discover_tests(service_test TEST_FILTER "-*OnEveryThread*")
gtest_discover_tests(service_test TEST_FILTER "*OnEveryThread*" PROPERTIES LABELS concurrency)

# On the wire: the built receiver, and the exporter where only its routes show a behaviour.
add_executable(service_connection_wire_test service_connection_wire_test.cc)
target_link_libraries(service_connection_wire_test PRIVATE wire_support)
foreach(program climora climora-exporter)
  if(TARGET ${program})
    add_dependencies(service_connection_wire_test ${program})
  endif()
endforeach()
gtest_discover_tests(service_connection_wire_test TEST_FILTER "-*Concurrency.*")
gtest_discover_tests(service_connection_wire_test TEST_FILTER "*Concurrency.*"
                     PROPERTIES LABELS concurrency)
