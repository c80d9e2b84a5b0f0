# kestle_library(NAME DEPS ...): a static library from every .cpp of the current folder.
function(kestle_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestle_unit_tests(LIBS ...): one GoogleTest program per *_test.cpp of the current folder.
# Tests that need root call GTEST_SKIP() with a reason; CTest reports them as skipped.
function(kestle_unit_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 300)
  endforeach()
endfunction()

# kestle_fuzz(NAME SOURCE [ROUNDS N] LIBS ...): a libFuzzer target. In a normal build it is a CTest test
# that replays its seed corpus (tests/fuzz/corpus/NAME) and N generated inputs (20000 by default; fewer
# for a target whose every input takes real time).
function(kestle_fuzz name source)
  cmake_parse_arguments(ARG "" "ROUNDS" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  if(KESTLE_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    if(ARG_ROUNDS)
      target_compile_definitions(fuzz_${name} PRIVATE KESTLE_REPLAY_ROUNDS=${ARG_ROUNDS})
    endif()
    add_test(NAME fuzz_${name}
      COMMAND fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# kestle_e2e(NAME SCRIPT [ENV VAR=VALUE...]): a scripted end-to-end test; exit status 77 means skipped.
function(kestle_e2e name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ENV")
  add_test(NAME e2e_${name} COMMAND python3 ${script})
  # Each test program has a /dev/serial, namespaces and host addresses of its own (harness.py), so the
  # programs run side by side, also with those of other build trees.
  set_tests_properties(e2e_${name} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "KESTLE_BUILD=${CMAKE_BINARY_DIR};KESTLE_SOURCE=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e;PYTHONDONTWRITEBYTECODE=1;${arg_ENV}")
endfunction()
