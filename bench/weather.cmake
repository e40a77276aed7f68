# Benchmarks of the reading record: decoding a reading and rendering its log line, with a general
# JSON parser's decode of the same body as the reference when that library is installed.
add_executable(weather_bench ${CMAKE_CURRENT_SOURCE_DIR}/weather_bench.cc)
target_include_directories(weather_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(weather_bench PRIVATE weather benchmark::benchmark)
find_package(simdjson QUIET)
if(simdjson_FOUND)
  target_link_libraries(weather_bench PRIVATE simdjson::simdjson)
  target_compile_definitions(weather_bench PRIVATE CLIMORA_BENCH_REFERENCE=1)
else()
  message(STATUS "simdjson not found: the reference decode is left out of weather_bench")
endif()
