# qb_link_for_startup(TARGET): links a program that every delivery starts
# afresh (the extension executable, notification-host) for a short start.
#
# The C++ runtime goes into the executable (-static-libstdc++,
# -static-libgcc) and the linker drops the parts of it that nothing calls
# (--gc-sections; the runtime's archive is built with a section for each
# function). The dynamic loader then maps two shared objects fewer and looks
# up fewer symbols at every start (LD_DEBUG=statistics: 9,226 symbol
# relocations for the extension instead of 10,920, 196 for notification-host
# instead of 1,988): measured 0.7 ms off notification-host's own start and
# about 1 ms off the extension's, and libstdc++'s megabyte of resident pages
# is gone. Binding stays lazy: -z now binds the executable's own calls up
# front and measured no faster.
#
# Left as it is in a sanitizer or fuzzing build, whose runtimes interpose on
# the C++ runtime's (operator new and delete among others) and whose start is
# not what is measured.
function(qb_link_for_startup target)
  if(QB_SANITIZE OR QB_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
endfunction()
