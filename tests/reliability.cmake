# Reliability: fuzz targets (tests/fuzz/, with CLIMORA_FUZZ on), the soak and the fault tests.
option(CLIMORA_FUZZ "build the libFuzzer targets (clang only)" OFF)
if(CLIMORA_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()

# The soak: both programs under many concurrent clients. CLIMORA_SOAK_SECONDS sets its length
# (cmake -DCLIMORA_SOAK_SECONDS=3600 for a long run); left empty it is 60 s, or 20 s in a
# ThreadSanitizer build, whose programs run many times slower. Resident memory is judged only
# without sanitizers, whose own bookkeeping grows for a while.
set(CLIMORA_SOAK_SECONDS "" CACHE STRING "length of each soak test in seconds (empty: 60, 20 under TSan)")
set(soak_seconds ${CLIMORA_SOAK_SECONDS})
if(NOT soak_seconds)
  set(soak_seconds 60)
  if(CLIMORA_SANITIZE MATCHES "thread")
    set(soak_seconds 20)
  endif()
endif()
set(soak_check_memory true)
if(CLIMORA_SANITIZE)
  set(soak_check_memory false)
endif()
add_executable(soak_test soak_test.cc)
target_link_libraries(soak_test PRIVATE wire_support)
target_compile_definitions(soak_test PRIVATE CLIMORA_SOAK_SECONDS=${soak_seconds}
                           CLIMORA_SOAK_CHECK_MEMORY=${soak_check_memory})
foreach(program climora climora-exporter)
  if(TARGET ${program})
    add_dependencies(soak_test ${program})
  endif()
endforeach()
# Each soak keeps several cores busy; ctest -j counts them so that other tests keep their share.
gtest_discover_tests(soak_test PROPERTIES LABELS concurrency TIMEOUT 1200 PROCESSORS 6)

# Faults on the wire. The 10,000 connections stay out of the ThreadSanitizer build (its runtime
# holds fewer threads than that); the tests with concurrent clients run there.
add_executable(reliability_wire_test reliability_wire_test.cc)
target_link_libraries(reliability_wire_test PRIVATE wire_support)
if(CLIMORA_SANITIZE)
  target_compile_definitions(reliability_wire_test PRIVATE CLIMORA_SANITIZED=true)
else()
  target_compile_definitions(reliability_wire_test PRIVATE CLIMORA_SANITIZED=false)
endif()
foreach(program climora climora-exporter)
  if(TARGET ${program})
    add_dependencies(reliability_wire_test ${program})
  endif()
endforeach()
gtest_discover_tests(reliability_wire_test TEST_FILTER "-*Concurrency.*"
                     PROPERTIES TIMEOUT 600)
gtest_discover_tests(reliability_wire_test TEST_FILTER "*Concurrency.*"
                     PROPERTIES LABELS concurrency TIMEOUT 600)
