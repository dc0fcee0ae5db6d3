# How the tests find their interpreter and register themselves: every test
# file that exists is a ctest test, with no list to keep by hand.

# --- the tests' Python -------------------------------------------------------
# A build of the unit and kernel tests alone (VELLASTRON_BUILD_UNIT_TESTS)
# runs no Python and looks for none.
if(VELLASTRON_BUILD_TESTS)
  # The tests run under the system's interpreter, the one that Debian's
  # python3-pytest, python3-matplotlib and python3-jsonschema are installed
  # for. Another python3 earlier on PATH (pyenv's shims, a virtual
  # environment) usually lacks them, so /usr is searched first;
  # -DPython3_EXECUTABLE=... names another interpreter.
  if(CMAKE_HOST_UNIX AND NOT DEFINED Python3_EXECUTABLE AND NOT DEFINED Python3_ROOT_DIR)
    set(Python3_ROOT_DIR /usr)
    if(NOT DEFINED Python3_FIND_VIRTUALENV)
      set(Python3_FIND_VIRTUALENV STANDARD)
    endif()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The Windows build runs its own cases without pytest; a Linux test build is
  # told at once when its interpreter could not run the pytest suites.
  if(NOT WIN32)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest"
                    RESULT_VARIABLE pytest_missing OUTPUT_QUIET ERROR_QUIET)
    if(pytest_missing)
      message(WARNING "${Python3_EXECUTABLE} cannot import pytest, so the pytest suites "
                      "will fail: install python3-pytest, or name an interpreter that has "
                      "it with -DPython3_EXECUTABLE=...")
    endif()
  endif()
endif()

# Where every Python test finds the tests' support module and the report
# tool's package (the host's path separator: the Windows cases run on Linux).
set(VELLASTRON_TEST_PYTHONPATH
    "${PROJECT_SOURCE_DIR}/tests/support:${PROJECT_SOURCE_DIR}/tools/report")

# vellastron_listed_cases(VARIABLE RUNNER [PYTHONPATH PATH] [ARGS ARG...]):
# the cases that the Python runner RUNNER prints for `RUNNER --list ARG...`
# (separated by ";" or new lines), into VARIABLE. Configure fails when it
# lists none, and runs again when RUNNER changes. PYTHONPATH comes before the
# tests' own path.
function(vellastron_listed_cases variable runner)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PYTHONPATH" "ARGS")
  set(path ${VELLASTRON_TEST_PYTHONPATH})
  if(arg_PYTHONPATH)
    set(path "${arg_PYTHONPATH}:${path}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${path}"
                          ${Python3_EXECUTABLE} ${runner} --list ${arg_ARGS}
                  OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  string(REPLACE "\n" ";" cases "${cases}")
  if(NOT status EQUAL 0 OR cases STREQUAL "")
    message(FATAL_ERROR "No cases from ${runner} --list ${arg_ARGS}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${runner})
  set(${variable} ${cases} PARENT_SCOPE)
endfunction()

# --- the unit and kernel tests -------------------------------------------------
# vellastron_unit_test_targets(): the targets unit_tests (every
# tests/unit/*_test.cpp, with gtest_main) and kernel_tests (the kernels'
# counted operations), built with the product's warnings. The Linux and the
# Windows builds both declare them here and register them each in their own way.
function(vellastron_unit_test_targets)
  set(tests_dir ${PROJECT_SOURCE_DIR}/tests)
  file(GLOB unit_sources CONFIGURE_DEPENDS ${tests_dir}/unit/*_test.cpp)
  add_executable(unit_tests ${unit_sources})
  target_include_directories(unit_tests PRIVATE ${tests_dir})
  target_link_libraries(unit_tests PRIVATE vellastron_core GTest::gtest_main)

  # Every allocation, store and release of the kernels, counted by replaced
  # operator new/delete, in a build with the product's own flags.
  add_executable(kernel_tests ${tests_dir}/kernels/kernel_counting_test.cpp)
  target_link_libraries(kernel_tests PRIVATE vellastron_core GTest::gtest)

  foreach(target unit_tests kernel_tests)
    target_compile_options(${target} PRIVATE ${VELLASTRON_WARNINGS})
  endforeach()
endfunction()

# --- pytest files, one ctest test each ---------------------------------------------
# vellastron_pytest_suites(PREFIX name DIRECTORY dir TIMEOUT seconds
#                          [EXCLUDE suite...] [ENVIRONMENT name=value...]
#                          [PROPERTIES property value...])
# registers every DIRECTORY/test_SUITE.py (except the EXCLUDEd suites) as the
# test PREFIX.SUITE, run by pytest from the current binary folder.
#
# A suite runs alone (RUN_SERIAL) unless its file has the line
#     # ctest: no jobs
# which says that it starts no MPI job, cluster, Wine, browser or server: a
# benchmark process holds about 700 MiB, and such suites must not meet
# another. A file without the line is taken to start jobs. A suite that
# claims no jobs gets VELLASTRON_NO_JOBS=1, under which the tests' job
# starters (the report tool's launcher fixture, the install tests' run)
# fail, so the claim cannot go stale unnoticed.
function(vellastron_pytest_suites)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;DIRECTORY;TIMEOUT"
                        "EXCLUDE;ENVIRONMENT;PROPERTIES")
  file(GLOB files CONFIGURE_DEPENDS ${arg_DIRECTORY}/test_*.py)
  if(NOT files)
    message(FATAL_ERROR "No test_*.py files in ${arg_DIRECTORY}")
  endif()
  foreach(file IN LISTS files)
    get_filename_component(suite ${file} NAME_WLE)
    string(REGEX REPLACE "^test_" "" suite ${suite})
    if(suite IN_LIST arg_EXCLUDE)
      continue()
    endif()
    set(name ${arg_PREFIX}.${suite})
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} -m pytest -p no:cacheprovider -q -rs ${file}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(environment ${arg_ENVIRONMENT} PYTHONDONTWRITEBYTECODE=1
                    PYTHONPATH=${VELLASTRON_TEST_PYTHONPATH})
    # The file is read here: a change to it configures the build again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} no_jobs REGEX "^# ctest: no jobs" LIMIT_COUNT 1)
    if(no_jobs)
      list(APPEND environment VELLASTRON_NO_JOBS=1)
    else()
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT}
                         ENVIRONMENT "${environment}" ${arg_PROPERTIES})
  endforeach()
endfunction()
