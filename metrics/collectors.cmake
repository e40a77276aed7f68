# The library's own collectors (collectors.h): process, run time, memory statistics and the
# allocation counters. Included from metrics/CMakeLists.txt.
target_sources(metrics PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alloc_stats.cc
  ${CMAKE_CURRENT_LIST_DIR}/memory_stats.cc
  ${CMAKE_CURRENT_LIST_DIR}/proc_text.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_collector.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_collector.cc
)

# The counting operator new and delete. An object library, linked by the exporter and by the
# tests that watch the counters, never by the plain receiver.
add_library(alloc_stats OBJECT ${CMAKE_CURRENT_LIST_DIR}/alloc_new.cc)
target_link_libraries(alloc_stats PUBLIC metrics)
