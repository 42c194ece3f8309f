find_package(GTest REQUIRED)

# Test executables that also run under ThreadSanitizer (label "tsan").
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# rd_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [WRAPPER ...] [TIMEOUT s])
# One executable per module; CTest runs it once. WRAPPER prefixes the command line
# (for example a private network namespace).
function(rd_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;WRAPPER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  rd_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  # Only a guard against a hang: an executable runs many cases, each of which may wait the long
  # event deadline on a loaded machine (one took 300 s at a load of 40 on 8 cores).
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
                                            FIXTURES_REQUIRED gstreamer_registry
                                            ENVIRONMENT_MODIFICATION GST_REGISTRY=set:${RD_GST_REGISTRY})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
