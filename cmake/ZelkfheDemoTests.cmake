# The demo's argument checking as a user meets it: each bad command line
# exits with status 2 and prints the usage (naming the valid parameter sets)
# on stderr; --help prints it on stdout and exits 0.
if(NOT (ZELKFHE_BUILD_EXAMPLES AND ZELKFHE_BUILD_TESTS AND TARGET demo))
  return()
endif()
set(zk_demo_bad "abc" "1x" "256" "-1" "0x10" "1 2 3" "1 2 1x" "1 2 0 extra")
set(zk_i 0)
foreach(args IN LISTS zk_demo_bad)
  math(EXPR zk_i "${zk_i} + 1")
  add_test(NAME demo_usage_error_${zk_i}
    COMMAND sh -c "\"$1\" $2 >/dev/null 2>\"$3\"; rc=$?; test $rc -eq 2 && grep -q 'PARAMSET  2 = S128F64' \"$3\" || { echo \"demo $2: status $rc\"; cat \"$3\"; exit 1; }"
      sh $<TARGET_FILE:demo> "${args}" ${CMAKE_CURRENT_BINARY_DIR}/demo_usage_${zk_i}.err)
  set_tests_properties(demo_usage_error_${zk_i} PROPERTIES LABELS capi)
endforeach()
add_test(NAME demo_help
  COMMAND sh -c "\"$1\" --help | grep -q 'usage: demo'" sh $<TARGET_FILE:demo>)
set_tests_properties(demo_help PROPERTIES LABELS capi)
