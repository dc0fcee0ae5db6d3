# Packages made by CPack: a Debian package of an Open MPI build
# (cpack -G DEB) and the source archive
# (cpack --config CPackSourceConfig.cmake -G TGZ).
set(CPACK_PACKAGE_NAME vellastron)
set(CPACK_PACKAGE_VERSION ${VELLASTRON_VERSION})
set(CPACK_PACKAGE_VENDOR "the Vellastron project contributors")
# example.org is the documentation domain: a site that publishes the package
# sets its own address.
set(VELLASTRON_PACKAGE_MAINTAINER "Vellastron project contributors <vellastron@example.org>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT ${VELLASTRON_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "MPI benchmark of memory allocation and memory writing across a cluster")
set(CPACK_PACKAGE_DESCRIPTION
    "vellastron-memory runs as an MPI job: every process times an allocation
test, a low-speed test that keeps its blocks and a high-speed test that
writes one large array, and rank 0 reports each worker's figures and the
cluster's sum against its own baseline. vellastron-report turns its results
files into tables, JSON, CSV, slow-worker lists, comparisons and charts.
The package holds both commands, their man pages, an Lmod modulefile, and
the Slurm batch scripts with the helpers they run.")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)
set(CPACK_STRIP_FILES ON)

# The statement of copyright and the change log beside the README (see
# ClusterFiles.cmake), under the package's own name, where Debian looks for
# them. The change log is made from CHANGELOG.md, and so is the RPMs'
# (Recipes.cmake).
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vellastron)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
include(${CMAKE_CURRENT_LIST_DIR}/Changelog.cmake)
vellastron_changelogs(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${changelog} VELLASTRON_RPM_CHANGELOG)
if(VELLASTRON_GZIP)
  add_custom_command(OUTPUT ${changelog}.gz
                     COMMAND ${VELLASTRON_GZIP} -9nkf ${changelog}
                     DEPENDS ${changelog})
  add_custom_target(compressed_changelog ALL DEPENDS ${changelog}.gz)
  set(changelog ${changelog}.gz)
endif()
install(FILES packaging/copyright ${changelog} DESTINATION ${doc_dir})

# Debian: a native package, vellastron_VERSION_ARCH.deb, installed under
# /usr (CPackOptions.cmake gives cpack the prefix).
set(CPACK_VELLASTRON_DEBIAN_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the benchmark links come from dpkg-shlibdeps; mpirun and
# the report tool's interpreter are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openmpi-bin, python3")
# The report tool's charts need it: plot, and history --plot.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-matplotlib)
# Debian's Lmod and Environment Modules do not look in
# /usr/share/modulefiles: the package's modulefile goes where they do, in
# place of the software tree's (cmake/DebianModulefiles.cmake, run by cpack).
set(CPACK_VELLASTRON_SYSTEM_MODULEFILE ${CMAKE_BINARY_DIR}/modulefile/system/${VELLASTRON_VERSION})
set(CPACK_VELLASTRON_TREE_MODULEFILE_DIR ${modulefile_dir})
# The removal script, told where the package puts the report tool.
if(IS_ABSOLUTE ${VELLASTRON_REPORT_PACKAGE_DESTINATION})
  set(VELLASTRON_DEBIAN_REPORT_DIR ${VELLASTRON_REPORT_PACKAGE_DESTINATION})
else()
  set(VELLASTRON_DEBIAN_REPORT_DIR
      ${CPACK_VELLASTRON_DEBIAN_PREFIX}/${VELLASTRON_REPORT_PACKAGE_DESTINATION})
endif()
configure_file(packaging/prerm ${CMAKE_BINARY_DIR}/packaging/prerm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/prerm)
# The maintainer script with the modes dpkg wants, whatever the checkout's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The source archive: the tracked tree, none of what builds, runs and
# releases leave. Build and release folders count at the top of the tree
# only: a checkout may itself lie in a folder called build.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME vellastron-${VELLASTRON_VERSION})
# The patterns are read once more by cpack: their backslashes are doubled.
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\\\\\1" source_dir_pattern ${CMAKE_SOURCE_DIR})
set(CPACK_SOURCE_IGNORE_FILES
    "^${source_dir_pattern}/build/" "^${source_dir_pattern}/dist/" "/\\\\.git/" "/\\\\.git$" "/__pycache__/" "\\\\.pyc$"
    "/results_memory_windows_clusters_mac_mx @ ")

include(CPack)
