# Which package each installed program belongs to, in one place. The production package holds
# what runs beside the service; everything else (generators, replay, decoding, benchmarks) goes
# into tarnwell-tools, which a production host does not need.
include(GNUInstallDirs)

set(TARNWELL_PRODUCTION_PROGRAMS tarnwell-translator tarnwell-tail tarnwell-journal)

# Installs the program `target` into bin/ as part of its package's component: "service" for the
# production package, "tools" for tarnwell-tools.
function(tarnwell_install_program target)
  if(target IN_LIST TARNWELL_PRODUCTION_PROGRAMS)
    set(component service)
  else()
    set(component tools)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
endfunction()
