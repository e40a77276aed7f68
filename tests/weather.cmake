# Tests of the reading record (weather/) and of the receiver's intake (receiver/).
foreach(name weather_decode weather_float_text weather_log_line weather_corpus weather_utf8)
  add_executable(${name}_test ${name}_test.cc)
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_test PRIVATE weather GTest::gtest_main)
  gtest_discover_tests(${name}_test)
endforeach()
target_compile_definitions(weather_corpus_test PRIVATE
  CLIMORA_JSON_CORPUS="${CMAKE_SOURCE_DIR}/tests/data/jsontestsuite")

add_executable(weather_output_test weather_output_test.cc)
target_include_directories(weather_output_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(weather_output_test PRIVATE weather GTest::gtest_main)
gtest_discover_tests(weather_output_test PROPERTIES LABELS concurrency)

if(TARGET receiver_handlers)
  add_executable(receiver_temp_handler_test receiver_temp_handler_test.cc)
  target_include_directories(receiver_temp_handler_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(receiver_temp_handler_test PRIVATE receiver_handlers GTest::gtest_main)
  gtest_discover_tests(receiver_temp_handler_test)
endif()

# The receiver on the wire: the built climora, through the wire test support (tests/wire.cmake).
if(TARGET climora AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/wire/wire.h)
  add_executable(receiver_wire_test receiver_wire_test.cc)
  target_link_libraries(receiver_wire_test PRIVATE wire_support)
  add_dependencies(receiver_wire_test climora)
  # The server under test runs a thread per connection: the ThreadSanitizer build runs these too.
  gtest_discover_tests(receiver_wire_test PROPERTIES LABELS concurrency)
endif()
