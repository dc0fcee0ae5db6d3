# The version that the packages, the man pages, the modulefiles and
# vellastron-report --version carry: VELLASTRON_VERSION. It is the project's
# own (project() in CMakeLists.txt), except in a snapshot: a tree that
# scripts/release.sh --snapshot exported from a commit that is no release
# tag holds the file SNAPSHOT, whose one line is the project's version with
# ~gitYYYYMMDD.COMMIT after it (1.0.0~git20261213.abc1234). Debian and RPM
# sort such a version before the release itself. The snapshot's source
# archive keeps the file, so that whatever is built from it is labelled the
# same. VELLASTRON_SNAPSHOT says whether this is such a build.
set(snapshot_file ${PROJECT_SOURCE_DIR}/SNAPSHOT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${snapshot_file})
if(EXISTS ${snapshot_file})
  file(STRINGS ${snapshot_file} snapshot_lines)
  string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
  if(NOT snapshot_lines MATCHES "^${version_pattern}~git[0-9]+\\.[0-9a-f]+$")
    message(FATAL_ERROR "${snapshot_file}: \"${snapshot_lines}\" is not a snapshot of "
                        "${PROJECT_VERSION} (${PROJECT_VERSION}~gitYYYYMMDD.COMMIT)")
  endif()
  set(VELLASTRON_VERSION ${snapshot_lines} CACHE INTERNAL "The version the packages carry" FORCE)
  set(VELLASTRON_SNAPSHOT TRUE)
else()
  set(VELLASTRON_VERSION ${PROJECT_VERSION} CACHE INTERNAL "The version the packages carry" FORCE)
  set(VELLASTRON_SNAPSHOT FALSE)
endif()
