# What an installed station needs beside the programs: the daemons' systemd units, filled
# in at install time so that `cmake --install --prefix DIR` points them into DIR, their
# section-8 manual pages, and the documents their units name.
include_guard(GLOBAL)
include(GNUInstallDirs)

# dmi_install_unit(<template>): <template> (NAME.service.in) becomes NAME.service in the
# unit folder, with @DMI_SBINDIR@ and @DMI_DOCDIR@ under the prefix of the install.
function(dmi_install_unit template)
  include(GNUInstallDirs) # its DOCDIR is a variable of the including folder only
  get_filename_component(unit ${template} NAME_WLE)
  install(CODE "
    set(DMI_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(DMI_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")
endfunction()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/../docs/man/dmi-epmapper.8 ${CMAKE_CURRENT_LIST_DIR}/../docs/man/dmi-provider.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
file(GLOB DMI_DOCUMENTS ${CMAKE_CURRENT_LIST_DIR}/../docs/*.md)
install(FILES ${DMI_DOCUMENTS} ${CMAKE_CURRENT_LIST_DIR}/../README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
