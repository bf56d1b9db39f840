# What `cmake --install` lays out: the library with its header, a CMake package and a
# pkg-config file for programs built against it. The programs install themselves from
# their own folders.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/PkgConfigFile.cmake)

install(TARGETS dmiclient EXPORT dmiclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/dmi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/dmi/dmi_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dmi)

set(DMI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dmiclient)
install(EXPORT dmiclientTargets NAMESPACE dmiclient:: DESTINATION ${DMI_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dmiclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dmiclientConfig.cmake INSTALL_DESTINATION ${DMI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dmiclientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dmiclientConfig.cmake ${PROJECT_BINARY_DIR}/dmiclientConfigVersion.cmake
  DESTINATION ${DMI_CMAKE_DIR})

dmi_write_pkg_config_file(${PROJECT_BINARY_DIR}/dmiclient.pc VERSION ${PROJECT_VERSION}
  LIBDIR ${CMAKE_INSTALL_LIBDIR} INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR} PREFIX ${CMAKE_INSTALL_PREFIX})
install(FILES ${PROJECT_BINARY_DIR}/dmiclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man)
  file(GLOB DMI_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
  foreach(page IN LISTS DMI_MAN_PAGES)
    string(REGEX MATCH "[1-8]$" section ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
endif()
