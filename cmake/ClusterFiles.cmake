# What a run on a cluster uses beside the two programs: the batch scripts
# and the weekly check that submits them (DATADIR/vellastron/slurm) and the
# helpers they run, the context collector
# and the bound on a job that does not end after its report
# (LIBEXECDIR/vellastron); and the READMEs as installed, whose links lead to
# the installed files. Paths between them are relative, so the installed
# tree may move as a whole.
include(GNUInstallDirs)

set(installed_files_dir ${CMAKE_BINARY_DIR}/installed)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vellastron)

if(NOT WIN32)
  set(slurm_dir ${CMAKE_INSTALL_DATADIR}/vellastron/slurm)
  set(helper_dir ${CMAKE_INSTALL_LIBEXECDIR}/vellastron)
  foreach(dir slurm_dir helper_dir)
    if(IS_ABSOLUTE ${${dir}} OR IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
      message(FATAL_ERROR "The batch scripts need BINDIR, DATADIR and LIBEXECDIR relative to the prefix")
    endif()
  endforeach()

  # The collector reads results files with the report tool's package.
  file(RELATIVE_PATH VELLASTRON_CONTEXT_REPORT_DIR /prefix/${helper_dir}
       /prefix/${VELLASTRON_REPORT_PACKAGE_DESTINATION})
  configure_file(scripts/context.py ${installed_files_dir}/context.py @ONLY)
  install(PROGRAMS ${installed_files_dir}/context.py scripts/end-after-report.sh
          DESTINATION ${helper_dir})

  # A checkout's batch script takes the build and scripts/ of the folder it
  # is submitted from; the installed one, the program named below, the first
  # on PATH (the package's, or a loaded module's), and the helpers installed
  # with it, found from the program's folder. The RPMs put each MPI stack's
  # build in that stack's own folder, with the stack's suffix, as the MPI
  # packaging guidelines of the Red Hat family want; the RPM build file says
  # where.
  set(VELLASTRON_STACK_BINDIR "" CACHE STRING
      "Where packages put each MPI stack's benchmark as vellastron-memory_STACK, relative to \
the prefix, with STACK for the stack (lib64/STACK/bin); empty: BINDIR/vellastron-memory")
  foreach(flavour openmpi mpich)
    if(VELLASTRON_STACK_BINDIR STREQUAL "")
      set(VELLASTRON_BENCHMARK_NAME vellastron-memory)
      set(benchmark_dir ${CMAKE_INSTALL_BINDIR})
    else()
      set(VELLASTRON_BENCHMARK_NAME vellastron-memory_${flavour})
      string(REPLACE STACK ${flavour} benchmark_dir ${VELLASTRON_STACK_BINDIR})
      if(IS_ABSOLUTE ${benchmark_dir})
        message(FATAL_ERROR "VELLASTRON_STACK_BINDIR is relative to the prefix")
      endif()
    endif()
    file(RELATIVE_PATH VELLASTRON_BENCHMARK_TO_HELPERS /prefix/${benchmark_dir} /prefix/${helper_dir})
    configure_file(scripts/slurm/${flavour}.sbatch ${installed_files_dir}/${flavour}.sbatch @ONLY)
    install(PROGRAMS ${installed_files_dir}/${flavour}.sbatch DESTINATION ${slurm_dir})
  endforeach()
  # The weekly check's submitter, which takes the batch script to run.
  install(PROGRAMS scripts/slurm/check.sh DESTINATION ${slurm_dir})
endif()

# The READMEs, the change log and the pages of docs/ (installed in
# DOCDIR/docs): links to installed files lead there; a file that only the
# source archive holds is named, as plain text. (Each pair is replaced on its own: CMake's lists do
# not keep unmatched square brackets apart.)
file(RELATIVE_PATH doc_to_slurm /prefix/${doc_dir} /prefix/${CMAKE_INSTALL_DATADIR}/vellastron/slurm)
file(GLOB doc_pages RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/schema/*.md)
foreach(source README.md CHANGELOG.md tools/report/README.md ${doc_pages})
  if(source STREQUAL "tools/report/README.md")
    set(installed_name vellastron-report.md)
  else()
    set(installed_name ${source})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "](scripts/slurm/" "](${doc_to_slurm}/" text "${text}")
  string(REPLACE "](../scripts/slurm/" "](../${doc_to_slurm}/" text "${text}")
  string(REPLACE "](tools/report/README.md" "](vellastron-report.md" text "${text}")
  string(REPLACE "](../tools/report/README.md" "](../vellastron-report.md" text "${text}")
  if(source STREQUAL "tools/report/README.md")
    string(REPLACE "](../../README.md" "](README.md" text "${text}")
    string(REPLACE "](../../docs/" "](docs/" text "${text}")
  endif()
  string(REPLACE "](docs/report-chart.png)" "](report-chart.png)" text "${text}")
  string(REPLACE "](docs/history-heatmap.png)" "](history-heatmap.png)" text "${text}")
  string(REPLACE "](docs/fleet-page.png)" "](fleet-page.png)" text "${text}")
  # A link into bench/, or to a man page in docs/ (from any of them, with or
  # without an anchor), keeps its text, the file's name, and loses its
  # target: the man pages are read with man.
  string(REGEX REPLACE
         "\\[((bench|docs/man)/[A-Za-z0-9_./-]*)\\]\\((\\.\\./|docs/)*(bench|man)/[^)]*\\)"
         "\\1" text "${text}")
  file(WRITE ${installed_files_dir}/${installed_name} "${text}")
  get_filename_component(installed_folder ${installed_name} DIRECTORY)
  install(FILES ${installed_files_dir}/${installed_name} DESTINATION ${doc_dir}/${installed_folder})
endforeach()
# The JSON Schemas of the report tool's outputs, beside the page that
# explains them.
file(GLOB json_schemas CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/schema/*.schema.json)
install(FILES ${json_schemas} DESTINATION ${doc_dir}/docs/schema)
install(FILES docs/report-chart.png tools/report/docs/history-heatmap.png
              tools/report/docs/fleet-page.png DESTINATION ${doc_dir})
