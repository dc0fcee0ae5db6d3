# The Spack repository and the EasyBuild easyconfigs of a release, with the
# version and the checksum of its source archive:
#   cmake -DVELLASTRON_SOURCE_ARCHIVE=PATH/vellastron-VERSION.tar.gz
#         -DVELLASTRON_RECIPES_DIR=DIR -P BUILD/packaging/render-recipes.cmake
# writes the Spack repository DIR/spack/spack_repo/vellastron (repo.yaml and
# packages/vellastron/package.py), and DIR/easybuild/Vellastron-VERSION-TOOLCHAIN.eb
# for each template packaging/easybuild/Vellastron-VERSION-TOOLCHAIN.eb.in. The build writes
# render-recipes.cmake with its settings (cmake/Recipes.cmake), which then
# runs this script. A snapshot has no recipes: they would name an archive
# that is published nowhere.
if(VELLASTRON_SNAPSHOT)
  message(FATAL_ERROR "${VELLASTRON_VERSION} is a snapshot: the Spack and EasyBuild recipes "
                      "are made for releases alone")
endif()
foreach(setting VELLASTRON_SOURCE_ARCHIVE VELLASTRON_RECIPES_DIR)
  if(NOT ${setting})
    message(FATAL_ERROR "Set ${setting} (-D${setting}=...)")
  endif()
endforeach()
get_filename_component(archive_name ${VELLASTRON_SOURCE_ARCHIVE} NAME)
if(NOT archive_name STREQUAL "vellastron-${VELLASTRON_VERSION}.tar.gz")
  message(FATAL_ERROR "${VELLASTRON_SOURCE_ARCHIVE} is not the source archive of "
                      "version ${VELLASTRON_VERSION} (vellastron-${VELLASTRON_VERSION}.tar.gz)")
endif()
file(SHA256 ${VELLASTRON_SOURCE_ARCHIVE} VELLASTRON_SOURCE_SHA256)

set(packaging ${VELLASTRON_SOURCE_DIR}/packaging)
set(spack_repo spack/spack_repo/vellastron)
configure_file(${packaging}/${spack_repo}/repo.yaml ${VELLASTRON_RECIPES_DIR}/${spack_repo}/repo.yaml
               COPYONLY)
configure_file(${packaging}/${spack_repo}/packages/vellastron/package.py.in
               ${VELLASTRON_RECIPES_DIR}/${spack_repo}/packages/vellastron/package.py @ONLY)
file(GLOB easyconfigs ${packaging}/easybuild/Vellastron-VERSION-*.eb.in)
foreach(template IN LISTS easyconfigs)
  get_filename_component(name ${template} NAME)
  string(REPLACE "-VERSION-" "-${VELLASTRON_VERSION}-" name ${name})
  string(REGEX REPLACE "\\.in$" "" name ${name})
  configure_file(${template} ${VELLASTRON_RECIPES_DIR}/easybuild/${name} @ONLY)
endforeach()
