# Run by cpack for the Debian package, over the files it is about to pack
# (CPACK_PRE_BUILD_SCRIPTS): the software tree's modulefile, in
# /usr/share/modulefiles, which no module system of Debian's searches, makes
# way for the system packages' modulefile in the folders that Debian's Lmod
# (/etc/lmod/modulespath) and Environment Modules
# (/etc/environment-modules/modulespath) search by default. The one
# modulefile serves both: Lmod reads modulefiles written for Environment
# Modules. Lmod's other folder, /etc/lmod/modules, is the site's own.
get_filename_component(version ${CPACK_VELLASTRON_SYSTEM_MODULEFILE} NAME)
set(usr ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr)
if(NOT IS_DIRECTORY ${usr}/${CPACK_VELLASTRON_TREE_MODULEFILE_DIR})
  message(FATAL_ERROR "No modulefile in ${usr}/${CPACK_VELLASTRON_TREE_MODULEFILE_DIR} to replace")
endif()
file(REMOVE_RECURSE ${usr}/${CPACK_VELLASTRON_TREE_MODULEFILE_DIR})
# Its folder goes too, unless something else lies in it.
get_filename_component(parent ${usr}/${CPACK_VELLASTRON_TREE_MODULEFILE_DIR} DIRECTORY)
file(GLOB left ${parent}/*)
if(NOT left)
  file(REMOVE_RECURSE ${parent})
endif()
foreach(folder share/lmod/lmod/modulefiles share/modules/modulefiles)
  # Copied, not installed: cpack's DESTDIR must not apply here.
  file(COPY ${CPACK_VELLASTRON_SYSTEM_MODULEFILE} DESTINATION ${usr}/${folder}/vellastron
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
