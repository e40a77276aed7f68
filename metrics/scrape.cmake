# The scrape side of the metrics library (scrape.h): format negotiation, the gzip compressor
# pool and the "/metrics" handler. Included from metrics/CMakeLists.txt.
find_package(ZLIB REQUIRED)
target_sources(metrics PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/negotiation.cc
  ${CMAKE_CURRENT_LIST_DIR}/gzip_pool.cc
  ${CMAKE_CURRENT_LIST_DIR}/scrape_handler.cc
)
target_link_libraries(metrics PUBLIC service ZLIB::ZLIB)
