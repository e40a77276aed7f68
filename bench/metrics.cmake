# Gathering and writing a full scrape's worth of families, against zlib compressing the same text;
# and whole scrapes through the real handler with the real collectors, and each collector alone.
find_package(ZLIB REQUIRED)
add_executable(metrics_bench metrics_bench.cc metrics_scrape_bench.cc metrics_bench_alloc.cc)
target_link_libraries(metrics_bench PRIVATE metrics benchmark::benchmark ZLIB::ZLIB)
target_include_directories(metrics_bench PRIVATE ${CMAKE_SOURCE_DIR})
