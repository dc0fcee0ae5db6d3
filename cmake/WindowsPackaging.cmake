# The Windows release, made by CPack on Linux from the cross-build:
#   cpack -G ZIP        vellastron-VERSION-win64.zip: unpack anywhere
#   cpack -G External   vellastron-VERSION-win64.msi, made by wixl (Debian's
#                       msitools): installs per machine to Program Files\Vellastron
# A Windows installation is one folder: the benchmark, its launcher, the report
# tool with its wrapper, the README and the licence (LICENSE, as LICENSE.txt).
# MS-MPI's own files are never part of it: every node installs Microsoft's
# runtime.
set(windows_files ${CMAKE_BINARY_DIR}/windows)
# The scripts and texts with Windows line ends, as cmd.exe and Notepad read them.
foreach(script vellastron.cmd vellastron-report.cmd)
  configure_file(packaging/windows/${script} ${windows_files}/${script} @ONLY NEWLINE_STYLE CRLF)
  install(PROGRAMS ${windows_files}/${script} DESTINATION .)
endforeach()
# README.txt is the README followed by the page for Windows clusters, which
# a Windows installation has no docs folder to hold.
foreach(text IN ITEMS "README.md+docs/windows.md:README.txt" "LICENSE:LICENSE.txt")
  string(REPLACE ":" ";" text ${text})
  list(GET text 0 sources)
  list(GET text 1 target)
  string(REPLACE "+" ";" sources ${sources})
  set(content "")
  foreach(source IN LISTS sources)
    file(READ ${source} part)
    if(NOT content STREQUAL "")
      string(APPEND content "\n")
    endif()
    string(APPEND content "${part}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  endforeach()
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE ${windows_files}/${target} "${content}")
  install(FILES ${windows_files}/${target} DESTINATION .)
endforeach()

set(CPACK_PACKAGE_NAME vellastron)
set(CPACK_PACKAGE_VENDOR "the Vellastron project contributors")
set(CPACK_PACKAGE_FILE_NAME vellastron-${VELLASTRON_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
# The release build's link strips the .exe already (CMakeLists.txt): the
# packages hold the very .exe the build made and the tests ran.
set(CPACK_STRIP_FILES OFF)
# The staged files' times from SOURCE_DATE_EPOCH: the packages are the same
# bytes from the same sources.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ReproducibleStaging.cmake)
# The .msi: cpack stages the installation and cmake/WixlPackage.cmake makes
# the package from it.
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WixlPackage.cmake)
# Windows Installer's version is numbers alone: a snapshot's label is in the
# product's name.
set(CPACK_VELLASTRON_VERSION ${PROJECT_VERSION})
set(CPACK_VELLASTRON_LABEL ${VELLASTRON_VERSION})
include(CPack)
