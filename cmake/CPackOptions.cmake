# Read by cpack for each generator it runs. The Debian package installs
# under /usr, with its modulefiles where Debian's module systems look; the
# source archive holds the tree as it stands, at its top.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianModulefiles.cmake)
else()
  unset(CPACK_PACKAGING_INSTALL_PREFIX)
endif()
