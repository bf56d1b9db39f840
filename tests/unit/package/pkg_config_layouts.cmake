# The pkg-config file of each install layout, written as the build writes it, installed
# under one prefix and then moved to another: pkg-config must find the header and the
# library under the prefix the tree lies in now.
#   cmake -DPKG_CONFIG=<pkg-config> -DWORK=<empty folder> -P pkg_config_layouts.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/PkgConfigFile.cmake)

function(pc_query out dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${dir} PKG_CONFIG_LIBDIR=${dir}
      ${PKG_CONFIG} ${ARGN} dmiclient
    OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE rc TIMEOUT 30
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} in ${dir}: ${rc} ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fails unless <flags> holds <option><dir> with <dir> the same folder as <expected>.
function(expect_dir flags option expected what)
  separate_arguments(words UNIX_COMMAND "${flags}")
  foreach(word IN LISTS words)
    if(word MATCHES "^${option}(.+)$")
      file(REAL_PATH "${CMAKE_MATCH_1}" found)
      file(REAL_PATH "${expected}" wanted)
      if(found STREQUAL wanted)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "${what}: '${flags}' has no ${option} for ${expected}")
endfunction()

function(check_layout libdir includedir)
  set(installed ${WORK}/installed)
  set(moved ${WORK}/moved)
  file(REMOVE_RECURSE ${installed} ${moved})
  file(MAKE_DIRECTORY ${installed}/${libdir}/pkgconfig ${installed}/${includedir}/dmi)
  dmi_write_pkg_config_file(${installed}/${libdir}/pkgconfig/dmiclient.pc VERSION 1.2.3
    LIBDIR ${libdir} INCLUDEDIR ${includedir} PREFIX /configured/elsewhere)
  file(RENAME ${installed} ${moved})

  set(what "layout ${libdir} + ${includedir}")
  pc_query(cflags ${moved}/${libdir}/pkgconfig --cflags)
  pc_query(libs ${moved}/${libdir}/pkgconfig --libs)
  pc_query(version ${moved}/${libdir}/pkgconfig --modversion)
  expect_dir("${cflags}" "-I" ${moved}/${includedir} "${what}, --cflags")
  expect_dir("${libs}" "-L" ${moved}/${libdir} "${what}, --libs")
  if(NOT libs MATCHES "(^| )-ldmiclient( |$)" OR NOT version STREQUAL "1.2.3")
    message(FATAL_ERROR "${what}: libs '${libs}', version '${version}'")
  endif()
endfunction()

check_layout(lib include)
check_layout(lib64 include)
check_layout(lib/x86_64-linux-gnu include)
check_layout(lib/./x86_64-linux-gnu/ include/dmiclient)

# An absolute lib folder fixes where the file lies: it names the configured folders.
file(MAKE_DIRECTORY ${WORK}/absolute)
dmi_write_pkg_config_file(${WORK}/absolute/dmiclient.pc VERSION 1.2.3
  LIBDIR /opt/dmi/lib INCLUDEDIR include PREFIX /opt/dmi)
pc_query(cflags ${WORK}/absolute --cflags)
pc_query(libs ${WORK}/absolute --libs)
if(NOT cflags STREQUAL "-I/opt/dmi/include" OR NOT libs STREQUAL "-L/opt/dmi/lib -ldmiclient")
  message(FATAL_ERROR "absolute lib folder: '${cflags}' '${libs}'")
endif()
message(STATUS "pkg-config file: every layout follows its prefix")
