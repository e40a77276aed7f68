# Wire test support: a gtest main that gives each test process its own network, programs under
# test, and a raw HTTP client. Wire test binaries link wire_support instead of GTest::gtest_main.
add_library(wire_support STATIC wire/wire.cc wire/wire_main.cc)
target_include_directories(wire_support PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(wire_support PUBLIC CLIMORA_BIN_DIR="${CLIMORA_BIN_DIR}")
target_link_libraries(wire_support PUBLIC GTest::gtest Threads::Threads)

add_executable(wire_test wire/wire_test.cc)
target_link_libraries(wire_test PRIVATE wire_support)
gtest_discover_tests(wire_test)
