# How tests are added: one function per kind, and the kind is declared where
# the test is added.
#
#   zep7k1_unit_test(NAME SOURCES src... [LIBS lib...] [DEPENDS target...]
#                    [DEFINES def...] [INCLUDES dir...] [TIMEOUT s])
#       GoogleTest cases that run on the calling thread only (label "unit").
#       A case that starts threads through CreateThread fails: the test
#       support checks it, so that no threaded test escapes ThreadSanitizer.
#   zep7k1_threads_test(...)   the same arguments; label "threads", which CI
#       runs again under ThreadSanitizer. Everything that starts threads or
#       processes: the page pipeline, the despooler, child processes.
#   zep7k1_e2e_test(...)       the same arguments; label "e2e": the package's
#       programs as separate processes.
#   zep7k1_cli_test(SCRIPT)    a shell script run with the programs' folder
#       (label "cli").
#   zep7k1_fuzz_target(NAME SOURCE src CORPUS dir [LIBS lib...])
#       a libFuzzer target: replayed over its kept inputs in every build
#       (label "fuzz"); with ZEP7K1_FUZZ=ON and clang also NAME_libfuzzer
#       for .ci/run's bounded fuzzing.
#
# Test sources that no function declared are an error at the end of the
# configuration (zep7k1_check_declared_tests): a test nobody runs is worse
# than none.
include(GoogleTest)

function(_zep7k1_gtest kind default_timeout name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;DEPENDS;DEFINES;INCLUDES" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "test ${name}: no SOURCES")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${default_timeout})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zep7k1testsupport GTest::gtest ${T_LIBS})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  foreach(dep ${T_DEPENDS})
    if(TARGET ${dep})
      add_dependencies(${name} ${dep})
    endif()
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${kind} ENVIRONMENT "ZT_TEST_KIND=${kind}")
  foreach(src ${T_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ZEP7K1_DECLARED_TEST_SOURCES ${abs})
  endforeach()
endfunction()

function(zep7k1_unit_test name)
  _zep7k1_gtest(unit 300 ${name} ${ARGN})
endfunction()

function(zep7k1_threads_test name)
  _zep7k1_gtest(threads 300 ${name} ${ARGN})
endfunction()

function(zep7k1_e2e_test name)
  _zep7k1_gtest(e2e 600 ${name} ${ARGN})
endfunction()

function(zep7k1_cli_test script)
  get_filename_component(name ${script} NAME_WE)
  get_filename_component(abs ${script} ABSOLUTE)
  add_test(NAME cli_${name} COMMAND bash ${abs} $<TARGET_FILE_DIR:zep7k1>)
  set_tests_properties(cli_${name} PROPERTIES LABELS cli)
  set_property(GLOBAL APPEND PROPERTY ZEP7K1_DECLARED_TEST_SOURCES ${abs})
endfunction()

function(zep7k1_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  get_filename_component(src ${F_SOURCE} ABSOLUTE)
  add_executable(${name}_replay ${src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
  if(ZEP7K1_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name}_libfuzzer ${src})
    target_compile_options(${name}_libfuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_libfuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_libfuzzer PRIVATE ${F_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEP7K1_DECLARED_TEST_SOURCES ${src})
endfunction()

# Every test_*.cpp, fuzz_*.cpp and tests/cli/*.sh of the tree must have been
# declared by one of the functions above.
function(zep7k1_check_declared_tests)
  get_property(declared GLOBAL PROPERTY ZEP7K1_DECLARED_TEST_SOURCES)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/*/test_*.cpp ${CMAKE_SOURCE_DIR}/*/fuzz_*.cpp ${CMAKE_SOURCE_DIR}/tests/cli/*.sh)
  set(missing "")
  foreach(f ${found})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel MATCHES "^build" OR rel MATCHES "^tests/cli/lib/" OR f MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()  # build folders in the source tree, the CLI tests' shared helpers
    endif()
    list(FIND declared ${f} at)
    if(at EQUAL -1)
      list(APPEND missing ${f})
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" "\n  " text "${missing}")
    message(FATAL_ERROR "test sources that no zep7k1_*_test or zep7k1_fuzz_target declares:\n  ${text}")
  endif()
endfunction()
