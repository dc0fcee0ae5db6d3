# What an installed tree holds beside the two programs: the man pages
# (gzip-compressed, as Debian wants them) and an Lmod modulefile that finds
# its prefix from its own place. The system packages have a modulefile of
# their own, which Environment Modules reads as well.
include(GNUInstallDirs)

# Without gzip (a Windows build) the pages are installed as they are.
find_program(VELLASTRON_GZIP gzip)
set(man_pages vellastron-memory.1 vellastron-report.1)
set(man_build_dir ${CMAKE_BINARY_DIR}/man)
set(installed_pages)
foreach(page IN LISTS man_pages)
  configure_file(docs/man/${page} ${man_build_dir}/${page} @ONLY)
  if(VELLASTRON_GZIP)
    # -n: no name or time stamp in the archive, so the same page gives the same bytes.
    add_custom_command(OUTPUT ${man_build_dir}/${page}.gz
                       COMMAND ${VELLASTRON_GZIP} -9nkf ${man_build_dir}/${page}
                       DEPENDS ${man_build_dir}/${page}
                       COMMENT "Compressing the man page ${page}")
    list(APPEND installed_pages ${man_build_dir}/${page}.gz)
  else()
    list(APPEND installed_pages ${man_build_dir}/${page})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${installed_pages})
install(FILES ${installed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The modulefile climbs from its own path to the prefix: as many steps as
# the folders between them, plus one for the file itself. A copy or a link
# of it in a site's module tree, where no tree lies around it, takes the
# prefix it was installed to, which the installation writes into it. With
# install folders given as absolute paths there is no prefix to climb to.
# It loads the module of the MPI the build uses, where that is one of a
# module (the system's MPI needs none).
set(VELLASTRON_MPI_MODULE "" CACHE STRING
    "The module of the MPI this build uses (openmpi/4.1.6, mpi/mpich-x86_64), which the \
tree's modulefile loads; empty for an MPI that needs no module")
set(modulefile_dir ${CMAKE_INSTALL_DATADIR}/modulefiles/vellastron)
if(IS_ABSOLUTE ${modulefile_dir} OR IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR}
   OR IS_ABSOLUTE ${CMAKE_INSTALL_MANDIR})
  message(WARNING "No modulefile: it needs BINDIR, DATADIR and MANDIR relative to the prefix")
else()
  string(REGEX MATCHALL "[^/]+" modulefile_steps ${modulefile_dir})
  list(LENGTH modulefile_steps VELLASTRON_MODULEFILE_DEPTH)
  math(EXPR VELLASTRON_MODULEFILE_DEPTH "${VELLASTRON_MODULEFILE_DEPTH} + 1")
  set(VELLASTRON_INSTALLED_PREFIX "@VELLASTRON_INSTALLED_PREFIX@")
  configure_file(docs/modulefile/vellastron.lua.in
                 ${CMAKE_BINARY_DIR}/modulefile/${VELLASTRON_VERSION}.lua @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/modulefile/${VELLASTRON_VERSION}.lua
          DESTINATION ${modulefile_dir})
  # The prefix of this installation (cmake --install --prefix, or the
  # configured one), into the installed file.
  install(CODE "
    set(modulefile \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${modulefile_dir}/${VELLASTRON_VERSION}.lua\")
    file(READ \"\${modulefile}\" text)
    string(REPLACE \"@VELLASTRON_INSTALLED_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    file(WRITE \"\${modulefile}\" \"\${text}\")")
endif()

# The system packages' modulefile: the Debian package's, whose MPI is on
# PATH already (the RPMs write their own from the same template, naming
# their MPI stack's module). Packaging.cmake puts it where Debian's module
# systems look.
function(vellastron_system_modulefile)
  set(VELLASTRON_BENCHMARK vellastron-memory)
  set(VELLASTRON_MPI_MODULE "")
  configure_file(docs/modulefile/vellastron.tcl.in
                 ${CMAKE_BINARY_DIR}/modulefile/system/${VELLASTRON_VERSION} @ONLY)
endfunction()
vellastron_system_modulefile()

# The Prometheus alert rules over the report tool's metrics.
install(FILES docs/prometheus/vellastron-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vellastron)
