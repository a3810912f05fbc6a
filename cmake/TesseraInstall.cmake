# Installation rules and the Debian package (CPack).
#
#   cmake --install build --prefix DIR     an installed tree: bin/, lib/, share/
#   (cd build && cpack -G DEB)             build/tessera_<version>_<arch>.deb
#
# Programs go to bin/, libraries with sonames and versioned file names to
# lib/, found through a relative run path; the changer list, the examples,
# the demo and the default silent configuration to share/tessera/; a man page
# made from every program's --help to share/man/man1/; the tape engine's
# systemd unit to lib/systemd/system/. Targets that a build does not have
# (the wizard without Qt, say) are left out.

set(TESSERA_PROGRAMS tessera tessera-scsi tessera-engine-config tessera-service tessera-setup
    tessera-bench tessera-sg-tool tessera-tcmu tessera-export changer-sim vhbadrv tapeengine
    devsetup)
set(TESSERA_LIBRARIES chgemu partcfg portlink cdbxfer insthook instsession partwiz tessera-sg)

set(TESSERA_INSTALLED_PROGRAMS)
foreach(program ${TESSERA_PROGRAMS})
  if(TARGET ${program})
    get_target_property(kind ${program} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      install(TARGETS ${program} RUNTIME DESTINATION bin)
      list(APPEND TESSERA_INSTALLED_PROGRAMS ${program})
    endif()
  endif()
endforeach()
foreach(library ${TESSERA_LIBRARIES})
  if(TARGET ${library})
    get_target_property(kind ${library} TYPE)
    if(kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
      set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION}
                                                  SOVERSION ${PROJECT_VERSION_MAJOR})
      install(TARGETS ${library} LIBRARY DESTINATION lib)
    endif()
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/outside/roster/changers.txt
              ${PROJECT_SOURCE_DIR}/installer/tessera-silent.ini
        DESTINATION share/tessera)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/outside/changer_sim/examples/ DESTINATION share/tessera/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/demo DESTINATION share/tessera)
install(FILES ${PROJECT_SOURCE_DIR}/installer/package/tessera-tapeengine.service
        DESTINATION lib/systemd/system)

# Man pages from --help, when help2man is there.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(pages)
  foreach(program ${TESSERA_INSTALLED_PROGRAMS})
    get_target_property(name ${program} OUTPUT_NAME)
    if(NOT name)
      set(name ${program})
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${PROJECT_SOURCE_DIR}/installer/package/make-manpage ${HELP2MAN}
              $<TARGET_FILE:${program}> ${PROJECT_VERSION} ${page}
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/installer/package/make-manpage
      VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION share/man/man1)
endif()

# The package.
set(TESSERA_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package-scripts)
foreach(script preinst postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/installer/package/${script}.in
                 ${TESSERA_PACKAGE_DIR}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessera)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessera developers <tessera@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one SCSI tape library shared as several virtual changers")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessera splits one physical SCSI tape library into several virtual libraries and presents\n each as a SCSI medium changer of its own on a virtual SCSI adapter.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(TESSERA_PACKAGE_DEPENDS "libc6, libstdc++6, libsqlite3-0, passwd, adduser")
if(TARGET partwiz)
  string(APPEND TESSERA_PACKAGE_DEPENDS ", libqt6widgets6")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${TESSERA_PACKAGE_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TESSERA_PACKAGE_DIR}/preinst ${TESSERA_PACKAGE_DIR}/postinst
    ${TESSERA_PACKAGE_DIR}/prerm ${TESSERA_PACKAGE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
