# Run by cpack -G External: makes vellastron-VERSION-win64.msi from the staged
# installation with wixl, one component per file. wixl takes the files' paths
# relative to the folder it runs in: the staged installation.
set(staging ${CPACK_TEMPORARY_DIRECTORY})
if(NOT CPACK_VELLASTRON_WIXL)
  message(FATAL_ERROR "No wixl: install Debian's wixl package (msitools) to make the .msi")
endif()

set(component_count 0)
set(COMPONENT_REFS "")
# Appends the folder's files and subfolders, as WiX elements, to DIRECTORY_TREE.
function(add_folder relative indent)
  file(GLOB entries RELATIVE ${staging}/${relative} ${staging}/${relative}*)
  list(SORT entries)
  foreach(entry IN LISTS entries)
    set(path ${staging}/${relative}${entry})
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
    endif()
  endforeach()
  set(component_count ${component_count} PARENT_SCOPE)
  set(DIRECTORY_TREE "${DIRECTORY_TREE}" PARENT_SCOPE)
  set(COMPONENT_REFS "${COMPONENT_REFS}" PARENT_SCOPE)
endfunction()

set(DIRECTORY_TREE "")
add_folder("" "          ")
set(VERSION ${CPACK_VELLASTRON_VERSION})
set(wxs ${CPACK_TOPLEVEL_DIRECTORY}/vellastron.wxs)
configure_file(${CPACK_VELLASTRON_WXS} ${wxs} @ONLY)

set(msi ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
execute_process(COMMAND ${CPACK_VELLASTRON_WIXL} --arch x64 --output ${msi} ${wxs}
                WORKING_DIRECTORY ${staging} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl could not make ${msi}:\n${errors}")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
