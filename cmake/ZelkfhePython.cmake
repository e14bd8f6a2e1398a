# The Python binding's tests (pytest with Debian's python3) as one CTest test,
# run against this build's shared library. Not in sanitizer or fuzzing builds:
# an instrumented library cannot be loaded into an uninstrumented interpreter.
if(ZELKFHE_SANITIZE OR ZELKFHE_FUZZ)
  return()
endif()
find_program(ZELKFHE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZELKFHE_PYTHON3)
  message(STATUS "zelkfhe: /usr/bin/python3 not found; Python binding tests not added")
  return()
endif()
execute_process(COMMAND ${ZELKFHE_PYTHON3} -c "import pytest" RESULT_VARIABLE zk_no_pytest
  OUTPUT_QUIET ERROR_QUIET)
if(zk_no_pytest)
  message(STATUS "zelkfhe: pytest missing (python3-pytest); Python binding tests not added")
  return()
endif()
add_test(NAME python_binding
  COMMAND ${ZELKFHE_PYTHON3} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/python/tests)
set_tests_properties(python_binding PROPERTIES LABELS capi
  ENVIRONMENT "ZELKFHE_LIBRARY=$<TARGET_FILE:zelkfhe>;PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")

# examples/demo.py as a user runs it: a sum and two comparisons, each checked
# against plain arithmetic (the demo exits 1 on a wrong result), once with
# a < b and once with a == b.
add_test(NAME python_demo
  COMMAND sh -c "for ab in '23 200' '77 77'; do \"$1\" \"$2\" $ab >\"$3\" || exit 1; grep -q '^  a < b .* ok$' \"$3\" && grep -q '^  a == b .* ok$' \"$3\" || { cat \"$3\"; exit 1; }; done"
    sh ${ZELKFHE_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/examples/demo.py ${CMAKE_CURRENT_BINARY_DIR}/python_demo.out)
set_tests_properties(python_demo PROPERTIES LABELS capi
  ENVIRONMENT "ZELKFHE_LIBRARY=$<TARGET_FILE:zelkfhe>;PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")

# The encrypted-salaries example, small: it must print its check as ok.
add_test(NAME python_salaries_example
  COMMAND ${ZELKFHE_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/examples/salaries.py --count 3 --width 6 --threads 4)
set_tests_properties(python_salaries_example PROPERTIES LABELS capi PASS_REGULAR_EXPRESSION "check against plain Python: ok"
  ENVIRONMENT "ZELKFHE_LIBRARY=$<TARGET_FILE:zelkfhe>;PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
