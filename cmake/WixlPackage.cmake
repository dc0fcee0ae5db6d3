# Makes the Windows installer, VERSION's .msi, from a staged installation with
# wixl (Debian's wixl package), one component per file. Run by
#   cpack -G External                  from the installation cpack staged, or
#   cmake -DSTAGING=FOLDER -DVERSION=X.Y.Z -DOUTPUT=FILE.msi [-DLABEL=...] -P cmake/WixlPackage.cmake
# from any folder that holds an installation (the tests make other versions
# of the release so). Windows Installer's version is numbers alone: LABEL,
# the version as the product's name shows it, carries a snapshot's label
# (X.Y.Z~gitYYYYMMDD.COMMIT; X.Y.Z when not given).
#
# One Vellastron on a machine at a time: the package's upgrade code is fixed,
# and installing it removes every Vellastron of a lower or the same version
# first (a major upgrade); a newer one installed refuses it with a message.
# Its product and package codes are derived from the version and the files,
# so that packing the same installation again gives the same package, which
# "msiexec /x" of either file then removes, and any other build is a new
# product that replaces the old one in one step. Where SOURCE_DATE_EPOCH is
# set and faketime is found, the package's own dates are that time: the
# same sources give the same .msi, byte for byte.
if(CPACK_TEMPORARY_DIRECTORY)
  set(STAGING ${CPACK_TEMPORARY_DIRECTORY})
  set(VERSION ${CPACK_VELLASTRON_VERSION})
  set(LABEL ${CPACK_VELLASTRON_LABEL})
  set(OUTPUT ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
  set(work_dir ${CPACK_TOPLEVEL_DIRECTORY})
else()
  foreach(required STAGING VERSION OUTPUT)
    if(NOT ${required})
      message(FATAL_ERROR "usage: cmake -DSTAGING=FOLDER -DVERSION=X.Y.Z -DOUTPUT=FILE.msi "
                          "-P WixlPackage.cmake")
    endif()
  endforeach()
  get_filename_component(OUTPUT ${OUTPUT} ABSOLUTE)
  if(NOT LABEL)
    set(LABEL ${VERSION})
  endif()
  get_filename_component(work_dir ${OUTPUT} DIRECTORY)
endif()
set(template ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/vellastron.wxs.in)
find_program(wixl_program wixl)
find_program(msibuild_program msibuild)
find_program(faketime_program faketime)
if(NOT wixl_program OR NOT msibuild_program)
  message(FATAL_ERROR "No wixl or msibuild: install Debian's wixl and msitools to make the .msi")
endif()

set(UPGRADE_CODE 3B6F2E1C-8D4A-4F0E-9A57-6C1D2B9E0F43)
set(component_count 0)
set(COMPONENT_REFS "")
set(content "")
# Appends the folder's files and subfolders, as WiX elements, to
# DIRECTORY_TREE, and each file's path and digest to content.
function(add_folder relative indent)
  file(GLOB entries RELATIVE ${STAGING}/${relative} ${STAGING}/${relative}*)
  list(SORT entries)
  foreach(entry IN LISTS entries)
    set(path ${STAGING}/${relative}${entry})
    math(EXPR component_count "${component_count} + 1")
    set(id "item${component_count}")
    if(IS_DIRECTORY ${path})
      string(APPEND DIRECTORY_TREE "${indent}<Directory Id=\"${id}\" Name=\"${entry}\">\n")
      add_folder("${relative}${entry}/" "${indent}  ")
      string(APPEND DIRECTORY_TREE "${indent}</Directory>\n")
    else()
      string(APPEND DIRECTORY_TREE
             "${indent}<Component Id=\"${id}\" Guid=\"*\" Win64=\"yes\">"
             "<File Id=\"${id}\" Name=\"${entry}\" Source=\"${relative}${entry}\" KeyPath=\"yes\"/>"
             "</Component>\n")
      string(APPEND COMPONENT_REFS "      <ComponentRef Id=\"${id}\"/>\n")
      file(SHA256 ${path} digest)
      string(APPEND content "${relative}${entry} ${digest}\n")
    endif()
  endforeach()
  set(component_count ${component_count} PARENT_SCOPE)
  set(DIRECTORY_TREE "${DIRECTORY_TREE}" PARENT_SCOPE)
  set(COMPONENT_REFS "${COMPONENT_REFS}" PARENT_SCOPE)
  set(content "${content}" PARENT_SCOPE)
endfunction()

set(DIRECTORY_TREE "")
add_folder("" "          ")
string(SHA256 content_digest "${content}")
string(UUID PRODUCT_CODE NAMESPACE ${UPGRADE_CODE} NAME "product ${VERSION} ${content_digest}"
       TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${UPGRADE_CODE} NAME "package ${VERSION} ${content_digest}"
       TYPE SHA1 UPPER)
set(wxs ${work_dir}/vellastron.wxs)
configure_file(${template} ${wxs} @ONLY)

# wixl and msibuild write the current time into the package; faketime holds
# it at SOURCE_DATE_EPOCH. The cabinet's file times are in UTC, wherever the
# package is made.
set(ENV{TZ} UTC)
set(dated "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(faketime_program)
    string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S" UTC)
    set(dated ${faketime_program} -f "${source_date}")
  else()
    message(WARNING "No faketime: the .msi carries the time it was made")
  endif()
endif()
execute_process(COMMAND ${dated} ${wixl_program} --arch x64 --output ${OUTPUT} ${wxs}
                WORKING_DIRECTORY ${STAGING} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl could not make ${OUTPUT}:\n${errors}")
endif()

# What wixl cannot say: the package code, and that the major upgrade takes
# the same version too (VersionMax inclusive: attributes 1 + 512, migrating
# the features), which wixl's MajorUpgrade leaves out. Its downgrade row stays.
set(upgrade_table ${work_dir}/Upgrade.idt)
string(CONCAT upgrade_rows
       "UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\tActionProperty\r\n"
       "s38\tS20\tS20\tS255\ti4\tS255\ts72\r\n"
       "Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\r\n"
       "{${UPGRADE_CODE}}\t\t${VERSION}\t\t513\t\tWIX_UPGRADE_DETECTED\r\n"
       "{${UPGRADE_CODE}}\t${VERSION}\t\t\t2\t\tWIX_DOWNGRADE_DETECTED\r\n")
file(WRITE ${upgrade_table} "${upgrade_rows}")
execute_process(COMMAND ${dated} ${msibuild_program} ${OUTPUT} -i ${upgrade_table}
                        -s "Vellastron ${LABEL}: MPI benchmark of memory allocation and writing"
                        "the Vellastron project contributors" "x64;1033" "{${package_code}}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild could not finish ${OUTPUT}:\n${errors}")
endif()
if(CPACK_TEMPORARY_DIRECTORY)
  set(CPACK_EXTERNAL_BUILT_PACKAGES ${OUTPUT})
endif()
