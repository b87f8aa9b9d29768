# zelto_add_test(NAME SOURCES src... LIBS lib... [TIMEOUT seconds] [LABELS label...])
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Tests that wait out real durations carry the label "slow": `ctest -LE slow`
# leaves them out, a plain `ctest` (as CI runs it) includes them.
function(zelto_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ZELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELTO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
