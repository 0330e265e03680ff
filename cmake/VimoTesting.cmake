# vimo_add_gtest(<name> SOURCES ... LIBS ... LABELS ... [SERIAL])
# Builds one GoogleTest program, registers it with CTest under its labels and adds it to the
# `unit-tests` target when it carries the `unit` label (those run again under the sanitizers), and
# to the `reliability-tests` target when it carries `reliability` (hostile inputs, killed, frozen
# and failing servers: these run again under AddressSanitizer + UndefinedBehaviorSanitizer).
add_custom_target(unit-tests)
add_custom_target(reliability-tests)

# The sanitizer builds run the code many times slower (several times more on a busy machine): a
# test there does less of its repeated work, scaled by VIMO_SANITIZED_BUILD (1 there, 0 elsewhere),
# never given a longer time limit.
if(VIMO_SANITIZE OR VIMO_SANITIZE_THREAD)
  set(VIMO_SANITIZED_BUILD 1)
else()
  set(VIMO_SANITIZED_BUILD 0)
endif()

function(vimo_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE VIMO_SANITIZED_BUILD=${VIMO_SANITIZED_BUILD})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit-tests ${name})
  endif()
  if("reliability" IN_LIST T_LABELS)
    add_dependencies(reliability-tests ${name})
  endif()
endfunction()
