# Run by cpack once it has staged the installation (CPACK_PRE_BUILD_SCRIPTS):
# where SOURCE_DATE_EPOCH is set, every staged file and folder takes that time,
# so that the .zip and the .msi's cabinet, which record them, are the same
# bytes whenever the same sources are packed.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT CPACK_TEMPORARY_DIRECTORY)
  return()
endif()
find_program(touch_program touch)
if(NOT touch_program)
  message(WARNING "No touch program: the packages carry the build's file times")
  return()
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
execute_process(COMMAND ${touch_program} -h -d "@$ENV{SOURCE_DATE_EPOCH}"
                        "${CPACK_TEMPORARY_DIRECTORY}" ${entries}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "touch could not set the staged files' time")
endif()
