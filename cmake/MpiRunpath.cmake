# The RUNPATH of the installed benchmark: the folders of the MPI libraries
# it links that the system's dynamic loader would not find by itself, so
# that an installation against an MPI of a module's, or one in a prefix of
# its own, finds that library with no LD_LIBRARY_PATH. A library the loader
# finds already, as the same file, adds nothing: a package built against
# the system's MPI (Debian's, which lintian would refuse with a RUNPATH)
# carries none.
#
# vellastron_mpi_runpath(TARGET): sets TARGET's INSTALL_RPATH.
function(vellastron_mpi_runpath target)
  # The files the loader finds by name: ldconfig's cache.
  find_program(VELLASTRON_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  set(known "")
  if(VELLASTRON_LDCONFIG)
    execute_process(COMMAND ${VELLASTRON_LDCONFIG} -p OUTPUT_VARIABLE cache
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      string(REGEX MATCHALL "=> [^\n]+" entries "${cache}")
      foreach(entry IN LISTS entries)
        string(REGEX REPLACE "^=> " "" path "${entry}")
        get_filename_component(path "${path}" REALPATH)
        list(APPEND known "${path}")
      endforeach()
    endif()
  endif()
  set(runpath "")
  foreach(library IN LISTS MPI_C_LIBRARIES MPI_CXX_LIBRARIES)
    if(NOT IS_ABSOLUTE "${library}" OR NOT EXISTS "${library}")
      continue()
    endif()
    get_filename_component(real "${library}" REALPATH)
    get_filename_component(folder "${library}" DIRECTORY)
    if(NOT real IN_LIST known AND NOT folder IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      list(APPEND runpath "${folder}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES runpath)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()
