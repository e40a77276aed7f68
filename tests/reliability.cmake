# Reliability: fuzz targets (tests/fuzz/, with CLIMORA_FUZZ on), the soak and the fault tests.
option(CLIMORA_FUZZ "build the libFuzzer targets (clang only)" OFF)
if(CLIMORA_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
