# The recipes of the release: the RPM build file
# (packaging/rpm/vellastron.rpmbuild.in), written into the build tree as
# VELLASTRON_RPM_BUILD_FILE (CMakeLists.txt) with the project's version and its change log; the script that writes the Spack and
# EasyBuild recipes once the source archive exists, whose checksum they
# carry (packaging/render-recipes.cmake, see cmake/RenderRecipes.cmake); and
# the addresses that they all name.

# example.org is the documentation domain: a site that publishes the
# packages sets its own addresses.
set(VELLASTRON_HOMEPAGE "https://example.org/vellastron"
    CACHE STRING "The project's page, as the RPM and the recipes name it")
set(VELLASTRON_RELEASE_URL "https://example.org/vellastron/releases"
    CACHE STRING "Where the release archives (vellastron-VERSION.tar.gz) are published")
# The project's licence (LICENSE), by its SPDX identifier.
set(VELLASTRON_RPM_LICENSE MIT)

# vellastron_rpm_changelog(VARIABLE DEBIAN_CHANGELOG): the entries of a
# Debian change log as the %changelog of an RPM, newest first as there:
#   * Sat Dec 12 2026 Name <address> - VERSION-1
#   - an item
#     its next line
# A line of another form fails the configuration.
function(vellastron_rpm_changelog variable debian_changelog)
  file(READ ${debian_changelog} text)
  # rpm expands macros in %changelog, and CMake's lists split at ";".
  string(REPLACE "%" "%%" text "${text}")
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(rpm "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^vellastron \\(([^)]+)\\) ")
      set(version ${CMAKE_MATCH_1})
      set(items "")
    elseif(line MATCHES "^  \\* (.+)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.+)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      if(NOT rpm STREQUAL "")
        string(APPEND rpm "\n")
      endif()
      string(APPEND rpm "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                        "${CMAKE_MATCH_1} - ${version}-1\n${items}")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${debian_changelog}: not a heading, an item or a signature: ${line}")
    endif()
  endforeach()
  string(REPLACE "<semicolon>" ";" rpm "${rpm}")
  string(STRIP "${rpm}" rpm)
  set(${variable} "${rpm}" PARENT_SCOPE)
endfunction()

# The change log as Packaging.cmake writes it for the Debian package.
vellastron_rpm_changelog(VELLASTRON_RPM_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(packaging/rpm/vellastron.rpmbuild.in ${VELLASTRON_RPM_BUILD_FILE} @ONLY)

file(WRITE ${CMAKE_BINARY_DIR}/packaging/render-recipes.cmake
     "# Written by CMake (cmake/Recipes.cmake): this build's settings for\n"
     "# cmake/RenderRecipes.cmake, which says how to run it.\n"
     "set(PROJECT_VERSION \"${PROJECT_VERSION}\")\n"
     "set(VELLASTRON_HOMEPAGE \"${VELLASTRON_HOMEPAGE}\")\n"
     "set(VELLASTRON_RELEASE_URL \"${VELLASTRON_RELEASE_URL}\")\n"
     "set(VELLASTRON_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n"
     "include(\"${PROJECT_SOURCE_DIR}/cmake/RenderRecipes.cmake\")\n")
