# MS-MPI for a Windows build, as the target MPI::MPI_CXX, by one of two routes
# that compile the same sources:
#   - MS-MPI's SDK, where MSMPI_INC and MSMPI_LIB64 name its folders (its
#     installer sets both; or -DMSMPI_INC=... -DMSMPI_LIB64=...): its mpi.h
#     and msmpi.lib;
#   - otherwise no SDK at all: the program's own declarations (src/msmpi/mpi.h)
#     and an import library made at build time from src/msmpi/msmpi.def by the
#     toolchain's dlltool (mingw-w64's or llvm's).
# Either way the program imports msmpi.dll, which every node's MS-MPI
# runtime provides.

# The SDK's folders, from the environment or the command line, kept in the
# cache, so that CMake re-running itself during a build takes the same route.
foreach(sdk_variable IN ITEMS MSMPI_INC MSMPI_LIB64)
  if(DEFINED ENV{${sdk_variable}} AND NOT "$ENV{${sdk_variable}}" STREQUAL "")
    file(TO_CMAKE_PATH "$ENV{${sdk_variable}}" sdk_folder)
    set(${sdk_variable} "${sdk_folder}" CACHE PATH "MS-MPI SDK folder" FORCE)
  endif()
endforeach()

add_library(MPI::MPI_CXX STATIC IMPORTED)
if(MSMPI_INC OR MSMPI_LIB64)
  if(NOT EXISTS "${MSMPI_INC}/mpi.h" OR NOT EXISTS "${MSMPI_LIB64}/msmpi.lib")
    message(FATAL_ERROR "MSMPI_INC (${MSMPI_INC}) must hold MS-MPI's mpi.h and MSMPI_LIB64 "
                        "(${MSMPI_LIB64}) its msmpi.lib; unset both to build without the SDK.")
  endif()
  set(VELLASTRON_MPI_ROUTE "MS-MPI SDK")
  set(msmpi_include "${MSMPI_INC}")
  set(msmpi_import_library "${MSMPI_LIB64}/msmpi.lib")
else()
  if(MSVC)
    message(FATAL_ERROR "A Visual Studio build uses MS-MPI's SDK: install msmpisdk.msi, which "
                        "sets MSMPI_INC and MSMPI_LIB64. Without the SDK, build with mingw-w64.")
  endif()
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "No dlltool to make msmpi.dll's import library: install mingw-w64's "
                        "binutils or llvm, or name one with -DCMAKE_DLLTOOL=...")
  endif()
  set(VELLASTRON_MPI_ROUTE "own declarations, no SDK")
  set(msmpi_include "${PROJECT_SOURCE_DIR}/src/msmpi")
  set(msmpi_definitions "${msmpi_include}/msmpi.def")
  set(msmpi_import_library "${CMAKE_BINARY_DIR}/msmpi/libmsmpi.a")
  add_custom_command(OUTPUT "${msmpi_import_library}"
                     COMMAND ${CMAKE_DLLTOOL} -m i386:x86-64 -d "${msmpi_definitions}"
                             -l "${msmpi_import_library}"
                     DEPENDS "${msmpi_definitions}"
                     COMMENT "Making msmpi.dll's import library from msmpi.def" VERBATIM)
  add_custom_target(msmpi_import_library DEPENDS "${msmpi_import_library}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/msmpi")
endif()
set_target_properties(MPI::MPI_CXX PROPERTIES
                      IMPORTED_LOCATION "${msmpi_import_library}"
                      INTERFACE_INCLUDE_DIRECTORIES "${msmpi_include}")
message(STATUS "MS-MPI: ${VELLASTRON_MPI_ROUTE} (${msmpi_include}, ${msmpi_import_library})")
