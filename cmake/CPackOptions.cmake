# Read by cpack for each generator it runs. The Debian package installs
# under /usr; the source archive holds the tree as it stands, at its top.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  unset(CPACK_PACKAGING_INSTALL_PREFIX)
endif()
