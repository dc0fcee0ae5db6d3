# The recipes of the release: the RPM build file
# (packaging/rpm/vellastron.rpmbuild.in), written into the build tree as
# VELLASTRON_RPM_BUILD_FILE (CMakeLists.txt) with the version and the change
# log (Packaging.cmake makes it from CHANGELOG.md); the script that writes the
# Spack and EasyBuild recipes once the source archive exists, whose checksum
# they carry (packaging/render-recipes.cmake, see cmake/RenderRecipes.cmake);
# and the addresses that they all name.

# example.org is the documentation domain: it stands in for the project's
# addresses in a build of one's own, and scripts/release.sh refuses it for
# a release, which is given the addresses where it is published.
set(VELLASTRON_HOMEPAGE "https://example.org/vellastron"
    CACHE STRING "The project's page, as the RPM and the recipes name it")
set(VELLASTRON_RELEASE_URL "https://example.org/vellastron/releases"
    CACHE STRING "Where the release archives (vellastron-VERSION.tar.gz) are published")
# The project's licence (LICENSE), by its SPDX identifier.
set(VELLASTRON_RPM_LICENSE MIT)
# A snapshot's archive is published nowhere: its build file names the
# archive alone, which its source RPM holds.
if(VELLASTRON_SNAPSHOT)
  set(VELLASTRON_RPM_SOURCE "%{name}-%{version}.tar.gz")
else()
  set(VELLASTRON_RPM_SOURCE "${VELLASTRON_RELEASE_URL}/%{name}-%{version}.tar.gz")
endif()
configure_file(packaging/rpm/vellastron.rpmbuild.in ${VELLASTRON_RPM_BUILD_FILE} @ONLY)

file(WRITE ${CMAKE_BINARY_DIR}/packaging/render-recipes.cmake
     "# Written by CMake (cmake/Recipes.cmake): this build's settings for\n"
     "# cmake/RenderRecipes.cmake, which says how to run it.\n"
     "set(VELLASTRON_VERSION \"${VELLASTRON_VERSION}\")\n"
     "set(VELLASTRON_SNAPSHOT ${VELLASTRON_SNAPSHOT})\n"
     "set(VELLASTRON_HOMEPAGE \"${VELLASTRON_HOMEPAGE}\")\n"
     "set(VELLASTRON_RELEASE_URL \"${VELLASTRON_RELEASE_URL}\")\n"
     "set(VELLASTRON_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n"
     "include(\"${PROJECT_SOURCE_DIR}/cmake/RenderRecipes.cmake\")\n")
