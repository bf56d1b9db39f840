# dmi_collect_unused_sections(<shared library> <static parts...>): one section per function
# and per datum in the library and its parts, and a link that drops every section nothing
# exported reaches. A backstop: what the library must not hold is kept out of its parts in
# the first place.
function(dmi_collect_unused_sections library)
  foreach(target IN ITEMS ${library} ${ARGN})
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  endforeach()
  target_link_options(${library} PRIVATE -Wl,--gc-sections)
endfunction()
