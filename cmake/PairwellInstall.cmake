# What an installation holds, by install component. Included after every
# folder of the layout, so all targets exist here.
#
#   product        the program VmPairwell, the add-in Tidewell, every library
#                  of ours they load (the MAPI layer included), the resource
#                  modules, the desktop entry and its icon
#   documentation  the read-me of the product
#   mailclient     the stand-in for the mail client: its MAPI layer, the
#                  store editor (a person using the client) and the add-in
#                  host (the client loading its add-ins)
#   setup          the setup program and the installer program
#
# The setup program's packages are built from "product" and "documentation",
# the mail client stand-in's package from "mailclient" (cmake/PairwellPackage.cmake).
# Installed binaries find our libraries through a RUNPATH relative to their
# own folder ($ORIGIN), never through the build tree.
include(GNUInstallDirs)

set(PAIRWELL_PRODUCT_LIBDIR lib/velmora-pairwell)
set(PAIRWELL_MAILCLIENT_LIBDIR lib/pairwell-mailclient)
set(PAIRWELL_DESKTOP_ID velmora-pairwell)

# Libraries sit beside each other; programs look one folder up and across.
foreach(lib pwmapi platform_system platform_com Tidewell)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
foreach(program VmPairwell)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${PAIRWELL_PRODUCT_LIBDIR}")
  endif()
endforeach()
foreach(program storeeditor addinhost)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${PAIRWELL_MAILCLIENT_LIBDIR}")
  endif()
endforeach()
foreach(program PairwellSetupBootEN pairwell-msiexec)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/velmora-pairwell-setup")
  endif()
endforeach()

# product
if(TARGET VmPairwell)
  install(TARGETS VmPairwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT product)
endif()
foreach(lib pwmapi platform_system platform_com Tidewell)
  if(TARGET ${lib})
    install(TARGETS ${lib} LIBRARY DESTINATION ${PAIRWELL_PRODUCT_LIBDIR} COMPONENT product)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/${PAIRWELL_DESKTOP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT product)
install(FILES ${PROJECT_SOURCE_DIR}/resources/images/ico_234_program.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${PAIRWELL_DESKTOP_ID}.svg
  COMPONENT product)
# The resource modules are installed by libraries/ui, which builds them.

# documentation
install(FILES ${PROJECT_SOURCE_DIR}/setupboot/packages/README.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-pairwell COMPONENT documentation)

# mailclient
foreach(program storeeditor addinhost)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mailclient)
  endif()
endforeach()
foreach(lib pwmapi platform_system platform_com)
  if(TARGET ${lib})
    install(TARGETS ${lib} LIBRARY DESTINATION ${PAIRWELL_MAILCLIENT_LIBDIR} COMPONENT mailclient)
  endif()
endforeach()

# setup
foreach(program PairwellSetupBootEN pairwell-msiexec)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT setup)
  endif()
endforeach()
if(TARGET platform_system)
  install(TARGETS platform_system LIBRARY DESTINATION lib/velmora-pairwell-setup COMPONENT setup)
endif()
