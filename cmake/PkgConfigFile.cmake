# dmi_write_pkg_config_file(<output> VERSION <v> LIBDIR <dir> INCLUDEDIR <dir> PREFIX <dir>):
# writes dmiclient.pc for a file that will be installed in <LIBDIR>/pkgconfig. With a
# relative LIBDIR the prefix is found from where the file lies (${pcfiledir}), so the
# package works under whatever prefix `cmake --install --prefix` or a later move gives
# it, multiarch lib folders included. An absolute LIBDIR fixes the file's place, so it
# names PREFIX, the configured prefix, as it is.
function(dmi_write_pkg_config_file output)
  cmake_parse_arguments(PC "" "VERSION;LIBDIR;INCLUDEDIR;PREFIX" "" ${ARGN})
  cmake_path(SET libdir NORMALIZE "${PC_LIBDIR}")
  cmake_path(SET includedir NORMALIZE "${PC_INCLUDEDIR}")
  if(IS_ABSOLUTE "${libdir}")
    set(DMI_PC_PREFIX "${PC_PREFIX}")
  else()
    # The way up from <prefix>/<libdir>/pkgconfig to <prefix>, worked out on a stand-in root.
    file(RELATIVE_PATH up "/prefix/${libdir}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(DMI_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  foreach(dir libdir includedir)
    if(IS_ABSOLUTE "${${dir}}")
      set(DMI_PC_${dir} "${${dir}}")
    else()
      set(DMI_PC_${dir} "\${prefix}/${${dir}}")
    endif()
  endforeach()
  set(DMI_PC_VERSION "${PC_VERSION}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dmiclient.pc.in ${output} @ONLY)
endfunction()
